#include "headless/HeadlessService.h"

#include "headless/OutputWriter.h"
#include "headless/PdfPrintFile.h"
#include "link/MachineType.h"
#include "platform/SignalBridge.h"
#include "server/Dialogs.h"
#include "server/Server.h"
#include "server/SettingsLock.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace halvex {

namespace {

// Printer output waiting for a slow reader of the printer file; beyond it, flushes are
// dropped (and said so) rather than held in memory.
constexpr std::size_t kPrintedBound = 16 * 1024 * 1024;

} // namespace

HeadlessService::HeadlessService(Server& server, BytePath printPath, QObject* parent)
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

HeadlessService::~HeadlessService()
{
    server_.setPrinterView(nullptr);
}

BytePath HeadlessService::defaultPrintPath()
{
    return userFolder("XDG_DATA_HOME", ".local/share").child("halvex/printer.txt");
}

bool HeadlessService::printsPdf() const
{
    return printPath_.bytes().toLower().endsWith(".pdf");
}

void HeadlessService::appendLines(const QList<QByteArray>& lines)
{
    if (lines.isEmpty())
        return;
    if (printsPdf()) {
        if (!pdf_)
            pdf_ = std::make_unique<PdfPrintFile>(printPath_);
        return pdf_->submit(server_.printerPages(), server_.printerPaper());
    }
    QByteArray text;
    for (const QByteArray& line : lines)
        text += line + '\n';
    if (!printed_) {
        // Without waiting: a FIFO with no reader fails at once (and is tried again at the
        // next flush) instead of blocking until one comes.
        makeFolders(printPath_.folder());
        const int fd = ::open(printPath_.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            StderrDialogs::print(
                QStringLiteral("Cannot write the printer output to \"%1\": %2")
                    .arg(printPath_.displayText(), QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        // The writer's own thread may wait for a slow reader.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        printed_ = std::make_unique<OutputWriter>(fd, kPrintedBound, true);
    }
    printed_->write(text);
}

void HeadlessService::printStartFacts(const QString& version) const
{
    auto fact = [](const QString& text) { StderrDialogs::print(text); };
    fact(QStringLiteral("version %1").arg(version));
    fact(QStringLiteral("settings file %1").arg(server_.settingsPath().displayText()));
    const int n = server_.portNumber();
    const QString device =
        n == PortMap::kTcpPort ? server_.portMap().tcpAddress() : server_.portMap().devicePath(n);
    const QString name =
        n == PortMap::kTcpPort ? QStringLiteral("TCP") : QStringLiteral("COM%1").arg(n);
    if (n == 0)
        fact(QStringLiteral("port: No Device"));
    else if (!server_.isPortOpen())
        fact(QStringLiteral("port %1 (%2), waited for").arg(name, device));
    else
        fact(QStringLiteral("port %1 (%2)").arg(name, device));
    const MachineType* type = machineTypeForBaud(server_.baud());
    fact(QStringLiteral("machine type %1")
             .arg(type ? QString::fromLatin1(type->caption)
                       : QString::fromLatin1(kNotYetDetermined)));
    for (int d = 0; d < kDriveCount; ++d) {
        const QString image = server_.diskPath(d);
        const QString made = server_.madeAtStart(d);
        if (!made.isEmpty() && !image.isEmpty())
            fact(made);
        else
            fact(QStringLiteral("drive %1: %2")
                     .arg(d)
                     .arg(image.isEmpty() ? QStringLiteral("empty") : image));
    }
    fact(QStringLiteral("printer output to %1").arg(printPath_.displayText()));
}

int runHeadless(const BytePath& configFile, const BytePath& printTo, const FrontDoors& doors)
{
    StderrDialogs dialogs;
    SignalBridge signals_;
    // One server per settings file: a second one would save over the first one's work.
    const SettingsLock lock(configFile.isEmpty() ? SettingsFile::defaultPath() : configFile);
    if (!lock.acquired()) {
        dialogs.error(lock.inUseText());
        return 1;
    }
    Server server(dialogs);
    HeadlessService views(server, printTo);
    const SavedSettings& saved = server.start(configFile);
    views.printStartFacts(QCoreApplication::applicationVersion());
    std::unique_ptr<QObject> frontDoors = doors ? doors(server) : nullptr;
    int status = 0;
    QObject::connect(&signals_, &SignalBridge::terminationRequested, [&](int signalNumber) {
        if (signalNumber == SIGHUP) {
            if (server.reload())
                StderrDialogs::print(QStringLiteral("settings file %1 read again")
                                         .arg(server.settingsPath().displayText()));
            // The front doors (the control API) take what is theirs of the file too.
            QString said;
            if (frontDoors && frontDoors->metaObject()->indexOfMethod("reload()") >= 0 &&
                QMetaObject::invokeMethod(frontDoors.get(), "reload",
                                          Q_RETURN_ARG(QString, said)) &&
                !said.isEmpty())
                StderrDialogs::print(said);
            return;
        }
        frontDoors.reset();
        // Printer lines and log lines of the last requests reach their files too: what the
        // link thread has done so far is handed over now, not at the next interval.
        server.link().call([] {});
        server.deliverReports();
        // Logging switched from elsewhere is kept as the window keeps its box.
        const int logFlag = server.isLoggingOn() == flagIsSet(saved.logFlag)
                                ? saved.logFlag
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
