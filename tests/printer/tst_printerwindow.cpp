/*
 * Tests how printer bytes travel from a PrintBuffer into the text box of a TVirtualPrinterForm,
 * and on to wrapped rows and a PDF. AddChar and SetBuffer only collect raw bytes; Flush turns them
 * into whole lines in the form and brings its window up. A large flush is shown in batches from
 * the event loop, so a test waits for catchingUp() to turn false, or calls catchUp(), before it
 * compares the whole text. A step budget of 0 makes that unfinished state repeatable. The notation
 * for control bytes is tested apart, through printerLineText(), and the file dialog is replaced by
 * a runner function.
 */
#include "Children.h"
#include "Fakes.h"
#include "PdfTesting.h"
#include "printer/PrinterText.h"
#include "printer/gui/VirtualPrinterForm.h"

#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;

Q_DECLARE_METATYPE(QList<QByteArray>)

// The printer window as the Color Computer and the operator use it: bytes collected,
// flushed into whole lines, shown, cleared, typed into.
class TestPrinterWindow : public QObject {
    Q_OBJECT
private slots:
    // Each step is "+bytes" (the Color Computer prints them), "flush", "clear" (the
    // operator clicks "Clear") or "=text" (the operator types text at the end).
    void steps_data()
    {
        // Rows must stream their values in this column order and with exactly these types, and
        // steps() must fetch them by these names, or QTest stops the test.
        QTest::addColumn<QList<QByteArray>>("steps");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("visible");
        // What must still wait in the buffer after the last step, as raw bytes.
        QTest::addColumn<QByteArray>("pending");
        using B = QList<QByteArray>;
        using S = QStringList;
        QTest::newRow("cr lf ends one line")
            << B{"+AB\r\nCD\r", "flush"} << S{"AB", "CD"} << true << QByteArray();
        // The line feed is dropped, not turned into a break, and CD has no carriage return either:
        // the flush alone ends the line.
        QTest::newRow("lone lf is ignored")
            << B{"+AB\nCD", "flush"} << S{"ABCD"} << true << QByteArray();
        QTest::newRow("double cr gives an empty line")
            << B{"+AB\r\rCD\r", "flush"} << S{"AB", "", "CD"} << true << QByteArray();
        // A flush ends an unfinished line, so CD starts a line of its own and does not continue
        // AB.
        QTest::newRow("two flushes")
            << B{"+AB", "flush", "+CD", "flush"} << S{"AB", "CD"} << true << QByteArray();
        // A window with one empty line differs from an empty window: CD must come second, not take
        // the place of the empty line.
        QTest::newRow("empty line first stays a line")
            << B{"+\r", "flush", "+CD\r", "flush"} << S{"", "CD"} << true << QByteArray();
        QTest::newRow("empty buffer still shows the window")
            << B{"flush"} << S{} << true << QByteArray();
        QTest::newRow("no flush shows nothing") << B{"+AB\r"} << S{} << false << QByteArray("AB\r");
        // Clear empties the text box only. CD was collected but not flushed, so it stays in the
        // buffer, and the window stays open.
        QTest::newRow("clear keeps pending bytes")
            << B{"+AB\r", "flush", "+CD", "clear"} << S{} << true << QByteArray("CD");
        QTest::newRow("pending bytes come at the next flush")
            << B{"+AB\r", "flush", "+CD", "clear", "flush"} << S{"CD"} << true << QByteArray();
        // The typed text has no line end, so the next flush must break the line first; otherwise
        // the window would show "typedCD".
        QTest::newRow("lines go after the operator's unfinished line")
            << B{"+AB\r", "flush", "=typed", "+CD\r", "flush"} << S{"AB", "typed", "CD"} << true
            << QByteArray();
        // The first form feed stands inside a line and gives three lines: A, empty, B. The second
        // is alone before its carriage return and gives one empty line, not two.
        QTest::newRow("form feed shows as an empty line")
            << B{"+A\fB\r\f\r", "flush"} << S{"A", "", "B", ""} << true << QByteArray();
        // Stops are 8 columns apart: 1 ends at column 1 and gets 7 spaces, TAB ends at column 11
        // and gets 5 to reach 16.
        QTest::newRow("tab moves to the next stop")
            << B{"+1\tTAB\tX\r", "flush"} << S{"1       TAB     X"} << true << QByteArray();
        QTest::newRow("tab and form feed kept raw until the flush")
            << B{"+A\tB\fC"} << S{} << false << QByteArray("A\tB\fC");
        // The length 10 counts the leading plus sign and the carriage return. It has to be given,
        // since a QByteArray made from the bare literal would end at the zero byte.
        QTest::newRow("zero and escape do not cut the line")
            << B{QByteArray("+A\0B\x1b[1mC\r", 10), "flush"} << S{"A^@B^[[1mC"} << true
            << QByteArray();
    }
    // Plays the steps against a fresh form and buffer, then compares the state once at the end, so
    // a row says nothing about the states in between.
    void steps()
    {
        QFETCH(QList<QByteArray>, steps);
        QFETCH(QStringList, lines);
        QFETCH(bool, visible);
        QFETCH(QByteArray, pending);
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        for (const QByteArray& step : steps) {
            if (step == "flush") {
                buffer.Flush();
            } else if (step == "clear") {
                QTest::mouseClick(child<QPushButton>(form, "Button2"), Qt::LeftButton);
            } else if (step.startsWith('=')) {
                // Typing goes in at the cursor, so it is moved behind the flushed text first.
                child<QPlainTextEdit>(form, "Memo1")->moveCursor(QTextCursor::End);
                QTest::keyClicks(child<QPlainTextEdit>(form, "Memo1"),
                                 QString::fromLatin1(step.mid(1)));
            } else {
                // A step that matches none of the forms above lands here too: its first byte is
                // dropped and the rest is printed, so a misspelt step name becomes data. The cast
                // gives bytes from 0x80 up as 128 to 255 where char is signed.
                for (char c : step.mid(1))
                    buffer.AddChar(uint8_t(c));
            }
        }
        QCOMPARE(form.lines(), lines);
        QCOMPARE(form.isVisible(), visible);
        QCOMPARE(buffer.GetBuffer(), pending);
    }

    void bytesShownReadably_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("printable ascii") << QByteArray(" ~Az09") << QStringLiteral(" ~Az09");
        QTest::newRow("zero") << QByteArray(1, '\0') << QStringLiteral("^@");
        QTest::newRow("tab and escape") << QByteArray("\t\x1b") << QStringLiteral("        ^[");
        QTest::newRow("tab after text") << QByteArray("AB\tC") << QStringLiteral("AB      C");
        // A tab on a stop moves a full 8 columns, from 8 to 16, and is never swallowed.
        QTest::newRow("tab at a stop")
            << QByteArray("ABCDEFGH\tI") << QStringLiteral("ABCDEFGH        I");
        // Columns count the characters shown, not the bytes: escape takes two as ^[, so the tab
        // adds 6 spaces, not 7.
        QTest::newRow("tab after caret notation")
            << QByteArray("\x1b\t!") << QStringLiteral("^[      !");
        QTest::newRow("form feed kept as a mark") << QByteArray("A\fB") << QStringLiteral("A\fB");
        // The tab gives 8 spaces because the count starts again at 0; counted on from ABC it would
        // give 5.
        QTest::newRow("columns restart after a form feed")
            << QByteArray("ABC\f\tX") << QStringLiteral("ABC\f        X");
        // The letter is the byte plus 0x40: 0x0b gives 0x4b, K. Carriage return and line feed get
        // the same notation here, as this function works on one line and does not split.
        QTest::newRow("other controls") << QByteArray("\x0b\x0e\r\n") << QStringLiteral("^K^N^M^J");
        QTest::newRow("last control byte") << QByteArray("\x1f") << QStringLiteral("^_");
        QTest::newRow("delete") << QByteArray("\x7f") << QStringLiteral("^?");
        // 0x80 to 0x9f show as M- and the notation of the byte less 0x80: 0x9f becomes 0x1f, hence
        // ^_.
        QTest::newRow("high controls") << QByteArray("\x80\x9f") << QStringLiteral("M-^@M-^_");
        QTest::newRow("latin-1") << QByteArray("\xa0\xe9\xff")
                                 << QStringLiteral(u"\u00a0\u00e9\u00ff");
    }
    void bytesShownReadably()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(printerLineText(bytes), text);
    }

    // Every byte value comes back from the buffer unchanged, also across SetBuffer.
    void bufferKeepsEveryByte()
    {
        const QByteArray all = halvex::test::allByteValues();
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        buffer.SetBuffer(all);
        // One more zero after the full set shows that AddChar appends to what SetBuffer stored and
        // that a zero is kept at the end as well.
        buffer.AddChar(0);
        QCOMPARE(buffer.GetBuffer(), all + QByteArray(1, '\0'));
        QVERIFY(!form.isVisible());
    }

    void windowAsTheOperatorSeesIt()
    {
        // The owner is never shown and deletes the form at the end of the test. The buffer is
        // declared later, so it goes first and does not outlive the form it refers to.
        QWidget owner;
        auto* form = new TVirtualPrinterForm(&owner);
        PrintBuffer buffer(form);
        QVERIFY(form->isWindow());
        QVERIFY(!form->isVisible());
        QCOMPARE(form->windowTitle(), QStringLiteral("Virtual Printer Window"));
        buffer.Flush();
        // Offscreen there is no window frame: the outer size is the client size.
        QCOMPARE(form->frameGeometry(), QRect(314, 123, 742, 583));
        QCOMPARE(child<QPlainTextEdit>(form, "Memo1")->geometry(), QRect(16, 16, 705, 481));
        QCOMPARE(child<QPushButton>(form, "Button1")->text(), QStringLiteral("Print"));
        QCOMPARE(child<QPushButton>(form, "Button1")->geometry(), QRect(16, 512, 75, 25));
        QCOMPARE(child<QPushButton>(form, "Button2")->text(), QStringLiteral("Clear"));
        QCOMPARE(child<QPushButton>(form, "Button2")->geometry(), QRect(648, 512, 75, 25));
        // QFontInfo tells which font is really used, while font() tells only which was asked for,
        // so this fails where Liberation Mono is not installed.
        QCOMPARE(QFontInfo(child<QPlainTextEdit>(form, "Memo1")->font()).family(),
                 QStringLiteral("Liberation Mono"));
        QCOMPARE(QFontInfo(child<QPlainTextEdit>(form, "Memo1")->font()).pointSize(), 10);
        QVERIFY(!child<QPlainTextEdit>(form, "Memo1")->isReadOnly());
        // Without an active window focusWidget() returns null, and the Tab checks below would
        // fail.
        QVERIFY(QTest::qWaitForWindowActive(form));
        child<QPlainTextEdit>(form, "Memo1")->setFocus();
        QTest::keyClick(child<QPlainTextEdit>(form, "Memo1"),
                        Qt::Key_Tab); // Tab moves on, it types no tab
        QCOMPARE(QApplication::focusWidget(), child<QPushButton>(form, "Button1"));
        QTest::keyClick(child<QPushButton>(form, "Button1"), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), child<QPushButton>(form, "Button2"));
        QCOMPARE(form->lines(), QStringList{});

        // Controls stay where they are when the window is resized.
        form->resize(900, 700);
        QCOMPARE(child<QPushButton>(form, "Button2")->geometry(), QRect(648, 512, 75, 25));

        // Closing hides the window and keeps its text; the next flush shows it again.
        buffer.AddChar('A');
        buffer.Flush();
        QVERIFY(form->close());
        QVERIFY(!form->isVisible());
        QCOMPARE(form->lines(), QStringList{"A"});
        // Minimized counts as visible in Qt, so the flush must also restore the window, not just
        // show it.
        form->showMinimized();
        buffer.Flush();
        QVERIFY(form->isVisible());
        QVERIFY(!form->isMinimized());
    }

    // A flush of any size returns at once; the window catches up from the event loop,
    // keeping every line whole and in order.
    void longLinesCatchUpInOrder_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::newRow("one line of 1 MB") << QByteArray(1 << 20, 'x') + "\r";
        // 1048576 / 80 gives 13107 whole lines, a few bytes short of 1 MB.
        QTest::newRow("1 MB of 80-byte lines")
            << (QByteArray(79, 'y') + "\r").repeated((1 << 20) / 80);
        QTest::newRow("one line of words") << QByteArray("word ").repeated(60000) + "\r";
    }
    void longLinesCatchUpInOrder()
    {
        QFETCH(QByteArray, first);
        TVirtualPrinterForm form;
        // One batch per step, so that no machine is fast enough to show it all at once.
        form.setStepBudgetMs(0);
        PrintBuffer buffer(&form);
        buffer.SetBuffer(first);
        buffer.Flush();
        // This flush comes while the first is still being shown; its line must queue behind all of
        // those.
        buffer.SetBuffer("after\r");
        buffer.Flush();
        // The flushes returned with lines still to show: they were not laid out in the
        // caller's turn (how long they took is a benchmark's matter, not a test's).
        QVERIFY(form.catchingUp());
        QVERIFY(form.isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!form.catchingUp(), 60000);
        QStringList expected;
        // Plain Latin-1 conversion is enough because the rows hold no tabs or control bytes, which
        // the window would show differently.
        for (const QByteArray& line : PrintBuffer::splitLines(first))
            expected << QString::fromLatin1(line);
        expected << "after";
        QCOMPARE(form.lines().size(), expected.size());
        QVERIFY(form.lines() == expected);
        // Joined without a separator, the rows must give back the text exactly: wrapping may
        // neither drop the space at a break nor add a character.
        QCOMPARE(form.wrappedLines().join(QString()), expected.join(QString()));
    }

    // A long line without spaces wraps into full rows, also where it was cut into blocks.
    void longLineWrapsIntoFullRows()
    {
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        form.show();
        const QByteArray line(20000, 'z');
        buffer.SetBuffer(line + "\r");
        buffer.Flush();
        // Finishes the display in this call, so the rows can be read without running the event
        // loop.
        form.catchUp();
        QCOMPARE(form.lines(), QStringList{QString::fromLatin1(line)});
        const QStringList rows = form.wrappedLines();
        // Ensures that the loop below has many rows to compare; the last row is left out there, as
        // it holds only the remainder.
        QVERIFY(rows.size() > 20);
        for (const QString& row : rows.first(rows.size() - 1))
            QCOMPARE(row.size(), rows.first().size());
    }

    void clearDropsLinesNotYetShown()
    {
        TVirtualPrinterForm form;
        form.setStepBudgetMs(0);
        PrintBuffer buffer(&form);
        buffer.SetBuffer((QByteArray(79, 'c') + "\r").repeated(20000));
        buffer.Flush();
        // Makes sure that there are lines left to drop; otherwise the click would prove nothing.
        QVERIFY(form.catchingUp());
        buffer.AddChar('P');
        QTest::mouseClick(child<QPushButton>(form, "Button2"), Qt::LeftButton);
        QVERIFY(!form.catchingUp());
        QCOMPARE(form.lines(), QStringList{});
        QCOMPARE(buffer.GetBuffer(), QByteArray("P"));
        buffer.Flush();
        // P alone shows that the dropped lines do not come back with the next flush.
        QCOMPARE(form.lines(), QStringList{"P"});
    }

    // A line longer than the window is wide shows, and prints, as its wrapped pieces.
    void longLineWraps()
    {
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        const QByteArray words = QByteArray("word ").repeated(40); // 200 characters
        buffer.SetBuffer(words + "\r");
        buffer.Flush();
        QCOMPARE(form.lines(), QStringList{QString::fromLatin1(words)});
        const QStringList pieces = form.wrappedLines();
        QVERIFY2(pieces.size() >= 2, qPrintable(pieces.join('|')));
        QCOMPARE(pieces.join(QString()), QString::fromLatin1(words));
        // A break comes after a space, and that space stays at the end of the upper piece.
        for (const QString& piece : pieces.first(pieces.size() - 1))
            QVERIFY2(piece.endsWith(QStringLiteral("word ")), qPrintable(piece)); // whole words
    }

    // "Save as PDF…": the pages of the lines flushed since "Clear", on the chosen paper, into
    // the chosen file; a cancelled dialog writes nothing; a file that cannot be written
    // gets an error box.
    void saveAsPdf()
    {
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        buffer.SetBuffer("GONE\r");
        buffer.Flush();
        QTest::mouseClick(child<QPushButton>(form, "Button2"), Qt::LeftButton);
        // The literal is split because a hex escape takes in every hex digit after it: the 20
        // would become part of \x0c.
        buffer.SetBuffer("10 ONE\r\x0c"
                         "20 TWO\r");
        buffer.Flush();
        QTemporaryDir dir;
        QString file;
        // The lambda holds file by reference, so each later assignment to file changes what the
        // next save is told.
        form.setPdfFileRunner([&] { return file; });
        form.setPaperSource([] { return Paper::Letter; });
        QPushButton* save = child<QPushButton>(form, "ButtonPdf");
        QCOMPARE(save->text(), QStringLiteral("Save as PDF…"));
        QTest::mouseClick(save, Qt::LeftButton); // cancelled
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
        file = dir.filePath(QStringLiteral("out.pdf"));
        QTest::mouseClick(save, Qt::LeftButton);
        // GONE was cleared before and must be missing; the form feed puts the second line on page
        // 2.
        QCOMPARE(test::pdfSummary(file), QByteArray("pages=2 10 ONE 20 TWO"));
        QVERIFY(test::pdfInfo(file, "Page size").endsWith("(letter)"));

        // Called directly rather than by a click, so that the returned false can be checked as
        // well as the box.
        file = dir.filePath(QStringLiteral("no/such/folder/out.pdf"));
        QVERIFY(!form.saveAsPdf());
        QMessageBox* box = nullptr;
        // The box is looked up among the form's children and polled for, since it need not be
        // visible yet when saveAsPdf() returns.
        QTRY_VERIFY((box = form.findChild<QMessageBox*>()) && box->isVisible());
        QVERIFY2(box->text().contains(file), qPrintable(box->text()));
    }
};

// QTEST_MAIN sets up the QApplication that widgets need and runs the private slots, each with the
// rows of its _data slot if it has one. The moc file is included after the class because Q_OBJECT
// is used in a .cpp file.
QTEST_MAIN(TestPrinterWindow)
#include "tst_printerwindow.moc"
