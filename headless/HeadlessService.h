#pragma once

#include "printer/PrintBuffer.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace halvex {

class OutputWriter;
class Server;

// The views of the headless service: log lines go to standard output while logging is
// on, and every printer flush appends its lines to a text file, so nothing printed is
// lost.
class HeadlessService final : public QObject, public PrinterView {
    Q_OBJECT
public:
    // printPath empty: printer.txt in the program's data folder.
    HeadlessService(Server& server, QString printPath, QObject* parent = nullptr);
    ~HeadlessService() override;

    QString printPath() const { return printPath_; }
    static QString defaultPrintPath();

    void appendLines(const QList<QByteArray>& lines) override;
    void showAndRaise() override {}

private:
    Server& server_;
    QString printPath_;
    std::unique_ptr<OutputWriter> output_; // standard output, from a thread of its own
};

// More ways in to the running server (the control API), made once it has started and
// ended before it finishes.
using FrontDoors = std::function<std::unique_ptr<QObject>(Server&)>;

// Runs the server with no widgets until SIGTERM, SIGINT or SIGHUP, which end it as the
// window's close box does (settings written). Needs a QCoreApplication; gives the exit
// status.
int runHeadless(const QString& configFile, const QString& printTo, const FrontDoors& doors = {});

} // namespace halvex
