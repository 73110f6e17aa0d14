#pragma once

#include "platform/BytePath.h"
#include "printer/PrintBuffer.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace halvex {

class OutputWriter;
class PdfPrintFile;
class Server;

// The views of the headless service: log lines go to standard output while logging is
// on, and every printer flush appends its lines to a text file, so nothing printed is
// lost. A print file whose name ends in ".pdf" holds this run's printer pages instead
// (PdfPrintFile), a whole PDF whenever it is read.
class HeadlessService final : public QObject, public PrinterView {
    Q_OBJECT
public:
    // printPath empty: printer.txt in the program's data folder.
    HeadlessService(Server& server, BytePath printPath, QObject* parent = nullptr);
    ~HeadlessService() override;

    const BytePath& printPath() const { return printPath_; }
    static BytePath defaultPrintPath();

    void appendLines(const QList<QByteArray>& lines) override;
    void showAndRaise() override {}

    // One line per fact on standard error (the journal): version, settings file, port,
    // machine type and the images.
    void printStartFacts(const QString& version) const;

    // Whether the print file takes PDF pages (its name ends in ".pdf", any case).
    bool printsPdf() const;

private:
    Server& server_;
    BytePath printPath_;
    std::unique_ptr<OutputWriter> output_; // standard output, from a thread of its own
    // The printer file, opened without waiting at the first flush and written from a
    // thread of its own: a FIFO that nobody reads never holds up the program.
    std::unique_ptr<OutputWriter> printed_;
    std::unique_ptr<PdfPrintFile> pdf_; // the print file as PDF, made at the first flush
};

// More ways in to the running server (the control API), made once it has started and
// ended before it finishes.
using FrontDoors = std::function<std::unique_ptr<QObject>(Server&)>;

// Runs the server with no widgets until SIGTERM or SIGINT, which end it as the window's
// close box does (settings written); SIGHUP re-reads the settings file. A settings file
// that another server holds ends it at once with status 1, writing nothing. Needs a
// QCoreApplication; gives the exit status.
int runHeadless(const BytePath& configFile, const BytePath& printTo, const FrontDoors& doors = {});

} // namespace halvex
