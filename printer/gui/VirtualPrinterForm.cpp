#include "printer/gui/VirtualPrinterForm.h"

#include "gui/ErrorBox.h"
#include "printer/PrinterText.h"

#include <QAbstractPrintDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QWindow>

namespace halvex {

namespace {

constexpr QPoint kFirstPosition{314, 123};
constexpr QSize kOuterSize{742, 583};
// How long one step of showing flushed lines may take, in the flush and in each later
// step from the event loop.
constexpr int kStepMs = 5;
// The characters put into Memo1 in one go; each go is laid out when it is inserted.
constexpr qsizetype kInsertChars = 8192;
// About the longest block of Memo1: laying out one block costs time that grows with the
// square of its length, so longer lines are shown as several blocks.
constexpr int kLongestBlock = 1024;
// The bytes of a long line turned into text in one go.
constexpr qsizetype kTakeBytes = 32768;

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
                         Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      stepMs_(kStepMs)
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
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(16, 16, 705, 481);
    Memo1->setFont(printerFont());
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);

    Button1 = new QPushButton(QStringLiteral("Print"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(16, 512, 75, 25);
    Button2 = new QPushButton(QStringLiteral("Clear"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(648, 512, 75, 25);
    connect(Button1, &QPushButton::clicked, this, &TVirtualPrinterForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TVirtualPrinterForm::Button2Click);
    ButtonPdf = new QPushButton(QStringLiteral("Save as PDF…"), this);
    ButtonPdf->setObjectName(QStringLiteral("ButtonPdf"));
    ButtonPdf->setGeometry(99, 512, 100, 25);
    connect(ButtonPdf, &QPushButton::clicked, this, &TVirtualPrinterForm::saveAsPdf);

    setTabOrder(Memo1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, ButtonPdf);

    catchUpTimer_.setInterval(0);
    connect(&catchUpTimer_, &QTimer::timeout, this, [this] { showPending(stepMs_); });
}

void TVirtualPrinterForm::appendLines(const QList<QByteArray>& lines)
{
    if (lines.isEmpty())
        return;
    pendingLines_.insert(pendingLines_.end(), lines.begin(), lines.end());
    pages_.addLines(lines);
    showPending(stepMs_);
}

void TVirtualPrinterForm::takeLine()
{
    const QByteArray& raw = pendingLines_.front();
    if (raw.isEmpty()) {
        pending_.push_back({QString(), LineStart});
        pendingLines_.pop_front();
        return;
    }
    const qsizetype n = std::min(kTakeBytes, raw.size() - takeAt_);
    const QString text =
        takeCarry_ + printerLineText(QByteArrayView(raw).sliced(takeAt_, n), takeColumn_);
    takeCarry_.clear();
    takeAt_ += n;
    const bool lineDone = takeAt_ >= raw.size();
    const qsizetype longest = continuationLength();
    // A form feed is a block of its own; the text around it, when there is any, makes
    // lines of their own. Text longer than `longest` makes one block per `longest`
    // characters (whole rows of the window); a shorter last piece of a part waits for
    // the next part of the line.
    const QStringList parts = text.split(QChar(kFormFeed));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            pending_.push_back({QString(), FormFeed});
            takeContinues_ = false;
        }
        const QString& part = parts[i];
        const bool keepTail = !lineDone && i + 1 == parts.size();
        for (qsizetype at = 0; at < part.size(); at += longest) {
            const qsizetype length = std::min(longest, part.size() - at);
            if (keepTail && length < longest) {
                takeCarry_ = part.mid(at);
                break;
            }
            pending_.push_back({part.mid(at, length), takeContinues_ ? Continuation : LineStart});
            takeContinues_ = true;
        }
    }
    if (lineDone) {
        pendingLines_.pop_front();
        takeAt_ = 0;
        takeColumn_ = 0;
        takeContinues_ = false;
    }
}

void TVirtualPrinterForm::catchUp()
{
    showPending(-1);
}

void TVirtualPrinterForm::showPending(int budgetMs)
{
    QElapsedTimer clock;
    clock.start();
    QTextDocument* document = Memo1->document();
    bool shown = false;
    while (catchingUp() && (budgetMs < 0 || !shown || clock.elapsed() < budgetMs)) {
        // Every line of the text ends in a line break, so the document ends in an empty
        // block; a last line the operator typed without one is ended first.
        QString text;
        if (!document->lastBlock().text().isEmpty())
            text += QLatin1Char('\n');
        const int first = document->blockCount() - 1 + (text.isEmpty() ? 0 : 1);
        QList<BlockKind> kinds;
        while (kinds.isEmpty() || text.size() < kInsertChars) {
            if (pending_.empty()) {
                if (pendingLines_.empty())
                    break;
                takeLine();
                continue;
            }
            text += pending_.front().text;
            text += QLatin1Char('\n');
            kinds << pending_.front().kind;
            pending_.pop_front();
        }
        const int ended = document->lastBlock().userState(); // the operator's last line
        QTextCursor cursor(document);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
        if (first > 0 && text.front() == QLatin1Char('\n'))
            document->findBlockByNumber(first - 1).setUserState(ended);
        QTextBlock block = document->findBlockByNumber(first);
        for (const BlockKind kind : kinds) {
            block.setUserState(kind);
            block = block.next();
        }
        block.setUserState(-1); // the empty block where the next line goes
        shown = true;
    }
    if (shown) {
        Memo1->moveCursor(QTextCursor::End);
        Memo1->ensureCursorVisible();
    }
    if (!catchingUp())
        catchUpTimer_.stop();
    else if (!catchUpTimer_.isActive())
        catchUpTimer_.start();
}

// Whole rows of the window, about kLongestBlock characters: a long line without spaces
// wraps as if it were one block.
int TVirtualPrinterForm::continuationLength() const
{
    // The width the window lays its text out in (QPlainTextEdit: the viewport's).
    const qreal width = Memo1->viewport()->width() - 2 * Memo1->document()->documentMargin();
    const qreal advance = QFontMetricsF(Memo1->font()).horizontalAdvance(QLatin1Char('M'));
    const int columns = advance > 0 ? int(width / advance) : 0;
    if (columns < 1 || columns > kLongestBlock)
        return kLongestBlock;
    return kLongestBlock / columns * columns;
}

TVirtualPrinterForm::BlockKind TVirtualPrinterForm::kindOf(const QTextBlock& block)
{
    switch (block.userState()) {
    case Continuation:
        return Continuation;
    case FormFeed:
        // A form feed is an empty block; once the operator types into it, it is a line.
        return block.text().isEmpty() ? FormFeed : LineStart;
    default:
        return LineStart;
    }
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
    bool afterLine = false; // whether a continuation block has a line to continue
    for (QTextBlock block = Memo1->document()->begin(); block.isValid(); block = block.next()) {
        const BlockKind kind = kindOf(block);
        if (kind == Continuation && afterLine)
            result.last() += block.text();
        else
            result << block.text();
        afterLine = kind != FormFeed;
    }
    // The empty block after the last line break is where the next line goes, not a line.
    if (!result.isEmpty() && result.last().isEmpty() &&
        kindOf(Memo1->document()->lastBlock()) != FormFeed)
        result.removeLast();
    return result;
}

QStringList TVirtualPrinterForm::wrappedLines() const
{
    QStringList result;
    for (const Row& row : rows())
        result << row.text;
    return result;
}

QList<TVirtualPrinterForm::Row> TVirtualPrinterForm::rows() const
{
    QTextDocument* document = Memo1->document();
    auto* layout = qobject_cast<QPlainTextDocumentLayout*>(document->documentLayout());
    QList<Row> result;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        const bool formFeed = kindOf(block) == FormFeed;
        if (!block.next().isValid() && text.isEmpty() && !formFeed)
            break;
        if (layout)
            layout->ensureBlockLayout(block);
        const QTextLayout* textLayout = block.layout();
        if (formFeed || !textLayout || textLayout->lineCount() == 0) {
            result << Row{text, formFeed};
            continue;
        }
        for (int i = 0; i < textLayout->lineCount(); ++i) {
            const QTextLine line = textLayout->lineAt(i);
            result << Row{text.mid(line.textStart(), line.textLength()), false};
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
    // Lines flushed but not yet shown go too: "Clear" removes every line printed so far.
    pending_.clear();
    pendingLines_.clear();
    takeAt_ = 0;
    takeColumn_ = 0;
    takeContinues_ = false;
    takeCarry_.clear();
    catchUpTimer_.stop();
    Memo1->clear();
    pages_.clear();
}

bool TVirtualPrinterForm::saveAsPdf()
{
    const QString file = pdfFileRunner_
                             ? pdfFileRunner_()
                             : QFileDialog::getSaveFileName(this, QStringLiteral("Save as PDF"),
                                                            QStringLiteral("printer.pdf"),
                                                            QStringLiteral("PDF (*.pdf)"));
    if (file.isEmpty())
        return false;
    QString problem;
    const std::optional<QByteArray> pdf =
        printerPdf(pages_, paperSource_ ? paperSource_() : localePaper(), &problem);
    QSaveFile out(file);
    if (pdf && !(out.open(QIODevice::WriteOnly) && out.write(*pdf) == pdf->size() && out.commit()))
        problem = out.errorString();
    if (!problem.isEmpty()) {
        showErrorBox(this, QStringLiteral("Saving \"%1\" failed: %2").arg(file, problem));
        return false;
    }
    return true;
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
    // Taken once, with every flushed line shown: lines that arrive while printing wait
    // for the next print.
    catchUp();
    const QList<Row> toPrint = rows();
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
    // A form feed ends the page: the next line goes to the top of a new one. A form feed
    // on a page that has nothing yet makes an empty page, except on the first page.
    int formFeeds = 0;
    bool pageFromFormFeed = false;
    auto newPage = [&] {
        if (!printer.newPage()) {
            printer.abort();
            painter.end();
            failPrint(printer);
            return false;
        }
        y = 0;
        return true;
    };
    for (const Row& row : toPrint) {
        if (row.formFeed) {
            if (y > 0 || pageFromFormFeed || formFeeds > 0)
                ++formFeeds;
            continue;
        }
        for (; formFeeds > 0; --formFeeds) {
            if (!newPage())
                return false;
            pageFromFormFeed = true;
        }
        // A line that would not fit whole starts the next page; the first line of a
        // page is always drawn, however small the page.
        if (y > 0 && y + lineHeight > pageHeight) {
            if (!newPage())
                return false;
            pageFromFormFeed = false;
        }
        painter.drawText(QPoint(0, y + metrics.ascent()), row.text);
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
