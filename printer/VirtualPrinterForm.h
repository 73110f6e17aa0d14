#pragma once

#include "printer/PrintBuffer.h"

#include <QStringList>
#include <QWidget>
#include <functional>

class QPlainTextEdit;
class QPrinter;
class QPushButton;

namespace halvex {

// The printer window: shows the Color Computer's printer output line by line and
// prints it on a host printer.
class TVirtualPrinterForm : public QWidget, public PrinterView, public PrinterSink {
    Q_OBJECT
public:
    // A top-level window of its own, owned by owner, created hidden.
    explicit TVirtualPrinterForm(QWidget* owner = nullptr);

    // Collects one printed byte; nothing is shown until the next flush.
    void AddChar(uint8_t c) override { buffer_.AddChar(c); }
    // Turns the collected bytes into lines at the end of Memo1 and shows the window.
    void Flush() override { buffer_.Flush(); }
    // The bytes collected since the last flush, unchanged.
    QByteArray GetBuffer() const { return buffer_.GetBuffer(); }
    void SetBuffer(const QByteArray& bytes) { buffer_.SetBuffer(bytes); }

    void appendLines(const QList<QByteArray>& lines) override;
    void showAndRaise() override;

    // The lines of Memo1 as the operator sees them, before wrapping.
    QStringList lines() const;
    // The lines of Memo1 as the window shows them, each wrapped line as its pieces.
    QStringList wrappedLines() const;

    // "Print": the print dialog, then the window's lines on the chosen printer.
    void Button1Click();
    // "Clear": removes every line; the collected bytes stay.
    void Button2Click();

    // How the print dialog is run; returns false when the operator cancels it.
    void setPrintDialogRunner(std::function<bool(QPrinter&)> runner);
    // Prints the window's lines on printer. On a printer error it shows an error box,
    // ends the print and returns false.
    bool printLines(QPrinter& printer);

    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void fitFrame();
    bool runPrintDialog(QPrinter& printer);
    void failPrint(QPrinter& printer);

    PrintBuffer buffer_{this};
    std::function<bool(QPrinter&)> printDialogRunner_;
    bool frameFitted_ = false;
};

} // namespace halvex
