#include "printer/VirtualPrinterForm.h"

#include "app/ErrorBox.h"
#include "printer/PrinterText.h"

#include <QAbstractPrintDialog>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QWindow>

namespace halvex {

namespace {

constexpr QPoint kFirstPosition{314, 123};
constexpr QSize kOuterSize{742, 583};

// The font of the window's text and of the printout.
QFont printerFont()
{
    QFont font(QStringLiteral("Courier New"), 10);
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    return font;
}

} // namespace

TVirtualPrinterForm::TVirtualPrinterForm(QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Virtual Printer Window"));
    // Closing only hides the window; it never ends the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    QFont font(QStringLiteral("MS Sans Serif"), 8);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    move(kFirstPosition);
    resize(kOuterSize);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(16, 16, 705, 481);
    Memo1->setFont(printerFont());
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);

    Button1 = new QPushButton(QStringLiteral("Print"), this);
    Button1->setGeometry(16, 512, 75, 25);
    Button2 = new QPushButton(QStringLiteral("Clear"), this);
    Button2->setGeometry(648, 512, 75, 25);
    connect(Button1, &QPushButton::clicked, this, &TVirtualPrinterForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TVirtualPrinterForm::Button2Click);

    setTabOrder(Memo1, Button1);
    setTabOrder(Button1, Button2);
}

void TVirtualPrinterForm::appendLines(const QList<QByteArray>& lines)
{
    if (lines.isEmpty())
        return;
    // Every line of the text ends in a line break, so the document ends in an empty
    // block; a last line the operator typed without one is ended first.
    QString text;
    if (!Memo1->document()->lastBlock().text().isEmpty())
        text += QLatin1Char('\n');
    for (const QByteArray& line : lines) {
        text += printerLineText(line);
        text += QLatin1Char('\n');
    }
    QTextCursor cursor(Memo1->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    Memo1->moveCursor(QTextCursor::End);
    Memo1->ensureCursorVisible();
}

void TVirtualPrinterForm::showAndRaise()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

QStringList TVirtualPrinterForm::lines() const
{
    QStringList result;
    for (QTextBlock block = Memo1->document()->begin(); block.isValid(); block = block.next())
        result << block.text();
    // The empty block after the last line break is where the next line goes, not a line.
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

QStringList TVirtualPrinterForm::wrappedLines() const
{
    QTextDocument* document = Memo1->document();
    auto* layout = qobject_cast<QPlainTextDocumentLayout*>(document->documentLayout());
    QStringList result;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        if (!block.next().isValid() && text.isEmpty())
            break;
        if (layout)
            layout->ensureBlockLayout(block);
        const QTextLayout* textLayout = block.layout();
        if (!textLayout || textLayout->lineCount() == 0) {
            result << text;
            continue;
        }
        for (int i = 0; i < textLayout->lineCount(); ++i) {
            const QTextLine line = textLayout->lineAt(i);
            result << text.mid(line.textStart(), line.textLength());
        }
    }
    return result;
}

void TVirtualPrinterForm::Button1Click()
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(QStringLiteral("Halvex printer output"));
    if (!runPrintDialog(printer))
        return;
    printLines(printer);
}

void TVirtualPrinterForm::Button2Click()
{
    Memo1->clear();
}

void TVirtualPrinterForm::setPrintDialogRunner(std::function<bool(QPrinter&)> runner)
{
    printDialogRunner_ = std::move(runner);
}

bool TVirtualPrinterForm::runPrintDialog(QPrinter& printer)
{
    if (printDialogRunner_)
        return printDialogRunner_(printer);
    QPrintDialog dialog(&printer, this);
    // Every line is printed: the dialog offers no page range or selection.
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    return dialog.exec() == QDialog::Accepted;
}

bool TVirtualPrinterForm::printLines(QPrinter& printer)
{
    // Taken once: lines that arrive while printing wait for the next print.
    const QStringList toPrint = wrappedLines();
    QPainter painter;
    if (!painter.begin(&printer)) {
        failPrint(printer);
        return false;
    }
    painter.setFont(printerFont());
    const QFontMetrics metrics = painter.fontMetrics();
    const int lineHeight = metrics.height();
    const int pageHeight = printer.height();
    int y = 0;
    for (const QString& line : toPrint) {
        // A line that would not fit whole starts the next page; the first line of a
        // page is always drawn, however small the page.
        if (y > 0 && y + lineHeight > pageHeight) {
            if (!printer.newPage()) {
                printer.abort();
                painter.end();
                failPrint(printer);
                return false;
            }
            y = 0;
        }
        painter.drawText(QPoint(0, y + metrics.ascent()), line);
        y += lineHeight;
    }
    if (!painter.end() || printer.printerState() == QPrinter::Error) {
        failPrint(printer);
        return false;
    }
    return true;
}

void TVirtualPrinterForm::failPrint(QPrinter& printer)
{
    const QString target =
        printer.outputFileName().isEmpty() ? printer.printerName() : printer.outputFileName();
    showErrorBox(this, QStringLiteral("Printing on \"%1\" failed.").arg(target));
}

void TVirtualPrinterForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    fitFrame();
}

void TVirtualPrinterForm::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    fitFrame();
}

void TVirtualPrinterForm::fitFrame()
{
    // The first size counts the window manager's frame, which is known only once the
    // window is on the screen; it is taken off the client area once, unless the
    // operator has already resized the window.
    if (frameFitted_ || !isVisible() || !windowHandle())
        return;
    const QMargins frame = windowHandle()->frameMargins();
    if (frame.isNull())
        return;
    frameFitted_ = true;
    if (size() == kOuterSize)
        resize(kOuterSize.shrunkBy(frame));
}

} // namespace halvex
