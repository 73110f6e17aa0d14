#pragma once

#include "printer/PrintBuffer.h"
#include "printer/PrinterPages.h"
#include "printer/PrinterPdf.h"

#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>

class QPlainTextEdit;
class QTextBlock;
class QPrinter;
class QPushButton;

namespace halvex {

// The printer window: shows the Color Computer's printer output line by line and
// prints it on a host printer.
class TVirtualPrinterForm : public QWidget, public PrinterView {
    Q_OBJECT
public:
    // A top-level window of its own, owned by owner, created hidden.
    explicit TVirtualPrinterForm(QWidget* owner = nullptr);

    // Queues the lines and shows as many as a few milliseconds allow; the rest follow
    // from the event loop in bounded steps, in order, so that a flush of any size never
    // holds up the caller (the serial link) for long. A line longer than a few thousand
    // characters is shown as several blocks of Memo1 (whole rows of the window), which
    // lines() joins again.
    void appendLines(const QList<QByteArray>& lines) override;
    void showAndRaise() override;
    // Whether flushed lines still wait to be shown.
    bool catchingUp() const { return !pending_.empty() || !pendingLines_.empty(); }
    // Shows every waiting line now (before printing, and for tests and benchmarks).
    void catchUp();
    // How long one step of showing may take, in milliseconds (5 by default); 0 shows one
    // batch of a few thousand characters per step, whatever the machine's speed (tests).
    void setStepBudgetMs(int ms) { stepMs_ = ms; }

    // The lines of Memo1 as the operator sees them, before wrapping; a form feed is an
    // empty line.
    QStringList lines() const;
    // The lines of Memo1 as the window shows them, each wrapped line as its pieces; a
    // form feed is an empty line.
    QStringList wrappedLines() const;

    // "Print": the print dialog, then the window's lines on the chosen printer.
    void Button1Click();
    // "Clear": removes every line; the collected bytes stay.
    void Button2Click();

    // "Save as PDF…": the lines flushed since the last "Clear" as printer pages (the text
    // as the CoCo printed it, not the operator's edits), into a file that a dialog asks
    // for. An error box says why a file could not be written; false then, or when the
    // operator cancels.
    bool saveAsPdf();
    // How the file dialog is run: the chosen file, or empty when cancelled.
    void setPdfFileRunner(std::function<QString()> runner) { pdfFileRunner_ = std::move(runner); }
    // Where the paper comes from (the settings file); the locale's until one is set.
    void setPaperSource(std::function<Paper()> source) { paperSource_ = std::move(source); }

    // How the print dialog is run; returns false when the operator cancels it.
    void setPrintDialogRunner(std::function<bool(QPrinter&)> runner);
    // Prints the window's lines on printer. On a printer error it shows an error box,
    // ends the print and returns false.
    bool printLines(QPrinter& printer);

protected:
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // One block of Memo1 to be: the start of a line, the continuation of a long line, or
    // a form feed (an empty block that starts a new page when printing).
    enum BlockKind { LineStart = 0, Continuation = 1, FormFeed = 2 };
    struct Piece {
        QString text;
        BlockKind kind;
    };
    struct Row {
        QString text;
        bool formFeed;
    };
    // Shows waiting pieces until about budgetMs have passed (all of them for a negative
    // budget); schedules the rest.
    void showPending(int budgetMs);
    int continuationLength() const;
    // Turns the next part of the first waiting line into pieces.
    void takeLine();
    static BlockKind kindOf(const QTextBlock& block);
    QList<Row> rows() const;

    void fitFrame();
    bool runPrintDialog(QPrinter& printer);
    void failPrint(QPrinter& printer);

    // The lines, "Print" and "Clear"; each carries its name as its object name.
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* ButtonPdf = nullptr;
    PrinterPages pages_; // flushed since the last "Clear", for "Save as PDF…"
    std::function<QString()> pdfFileRunner_;
    std::function<Paper()> paperSource_;
    std::function<bool(QPrinter&)> printDialogRunner_;
    bool frameFitted_ = false;
    std::deque<QByteArray> pendingLines_; // flushed, not yet turned into pieces
    // How far the first waiting line has been turned into pieces.
    qsizetype takeAt_ = 0;
    qsizetype takeColumn_ = 0;
    bool takeContinues_ = false;
    QString takeCarry_;
    std::deque<Piece> pending_;
    QTimer catchUpTimer_;
    int stepMs_;
};

} // namespace halvex
