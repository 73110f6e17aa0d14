#include "headless/HeadlessService.h"

#include "platform/SignalBridge.h"
#include "server/Dialogs.h"
#include "headless/OutputWriter.h"
#include "server/Server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <unistd.h>

namespace halvex {

HeadlessService::HeadlessService(Server& server, QString printPath, QObject* parent)
    : QObject(parent), server_(server),
      printPath_(printPath.isEmpty() ? defaultPrintPath() : std::move(printPath))
{
    server_.setPrinterView(this);
    // A reader that stops reading must not stop this thread, which also ends the program.
    std::fflush(stdout);
    output_ = std::make_unique<OutputWriter>(STDOUT_FILENO);
    connect(&server_, &Server::logLinesAdded, this, [this](const QStringList& lines) {
        // One conversion and one write for the whole hand-over.
        output_->write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toLocal8Bit());
    });
}

HeadlessService::~HeadlessService() { server_.setPrinterView(nullptr); }

QString HeadlessService::defaultPrintPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/halvex/printer.txt");
}

void HeadlessService::appendLines(const QList<QByteArray>& lines)
{
    if (lines.isEmpty())
        return;
    QByteArray text;
    for (const QByteArray& line : lines)
        text += line + '\n';
    QDir().mkpath(QFileInfo(printPath_).absolutePath());
    QFile file(printPath_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(text) != text.size() ||
        !file.flush())
        StderrDialogs::print(QStringLiteral("Cannot write the printer output to \"%1\": %2")
                                 .arg(printPath_, file.errorString()));
}

int runHeadless(const QString& configFile, const QString& printTo, const FrontDoors& doors)
{
    StderrDialogs dialogs;
    SignalBridge signals_;
    Server server(dialogs);
    HeadlessService views(server, printTo);
    const SavedSettings& saved = server.start(configFile);
    server.setLogging(flagIsSet(saved.logFlag));
    std::unique_ptr<QObject> frontDoors = doors ? doors(server) : nullptr;
    int status = 0;
    QObject::connect(&signals_, &SignalBridge::terminationRequested, [&] {
        frontDoors.reset();
        // Logging switched from elsewhere is kept as the window keeps its box.
        const int logFlag = server.isLoggingOn() == flagIsSet(saved.logFlag) ? saved.logFlag
                                                                             : int(server.isLoggingOn());
        try {
            server.finish({logFlag, saved.statsFlag, saved.top, saved.left});
        } catch (const std::exception& e) {
            dialogs.error(QString::fromUtf8(e.what()));
            status = 1;
        }
        QCoreApplication::quit();
    });
    const int loop = QCoreApplication::exec();
    return status != 0 ? status : loop;
}

} // namespace halvex
