// halvex: the server without widgets. It serves headless, runs `halvex ctl`, and hands a
// request for a window to the window program (halvex-window) when that is installed, so
// the same commands work whether the desktop is installed or not.
#include "app/CommandLine.h"
#include "control/ControlAnnounce.h"
#include "control/ControlApi.h"
#include "control/CtlClient.h"
#include "headless/HeadlessService.h"
#include "platform/BytePath.h"
#include "platform/OutputSignals.h"
#include "platform/SignalBridge.h"

#include <QCoreApplication>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

void setNames()
{
    QCoreApplication::setApplicationName(QStringLiteral("halvex"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVEX_VERSION));
}

// The command line, read before any display is needed: --help and --version work
// without one.
halvex::CommandLine readCommandLine(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setNames();
    return halvex::parseCommandLine(argc, argv);
}

// The window program beside this one (a build folder) or where the desktop package
// installs it (HALVEX_WINDOW_FROM_BIN, relative to this program's folder); empty when
// there is none.
QByteArray windowProgram()
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    QByteArray folder(self, n);
    folder.truncate(folder.lastIndexOf('/') + 1);
    for (const QByteArray& candidate :
         {folder + "halvex-window", folder + QByteArray(HALVEX_WINDOW_FROM_BIN)})
        if (::access(candidate.constData(), X_OK) == 0)
            return candidate;
    return {};
}

int serveHeadless(int argc, char** argv, const halvex::CommandLine& options, const char* why)
{
    halvex::ignoreOutputSignals();
    halvex::SignalBridge::catchSignals();
    QCoreApplication app(argc, argv);
    setNames();
    if (why)
        std::fprintf(stderr,
                     "halvex: %s: running headless. Stop it with Ctrl+C or kill; the "
                     "settings are saved.\n",
                     why);
    return halvex::runHeadless(options.configFile, options.printTo, [](halvex::Server& server) {
        auto control = std::make_unique<halvex::ControlApi>(server);
        halvex::startAndAnnounce(*control, server);
        return std::unique_ptr<QObject>(std::move(control));
    });
}

} // namespace

int main(int argc, char** argv)
{
    // The command line client needs neither a display nor a server of its own.
    if (argc > 1 && std::strcmp(argv[1], "ctl") == 0)
        return halvex::runCtl(argc - 1, argv + 1);
    const halvex::CommandLine options = readCommandLine(argc, argv);
    if (options.exitStatus >= 0)
        return options.exitStatus;
    if (options.headless)
        return serveHeadless(argc, argv, options, nullptr);
    if (halvex::noDisplay(argc, argv))
        return serveHeadless(argc, argv, options, "no display found");
    if (!halvex::displayReachable(argc, argv))
        return serveHeadless(argc, argv, options, "the display cannot be reached");

    // A window: the window program takes over this process (same process id, arguments
    // and environment), so a service manager or a test sees one program.
    const QByteArray window = windowProgram();
    if (window.isEmpty())
        return serveHeadless(argc, argv, options,
                             "the window program is not installed (it comes with the package "
                             "\"halvex\")");
    argv[0] = const_cast<char*>(window.constData());
    ::execv(window.constData(), argv);
    const QByteArray why = "the window program " + window + " cannot be started (" +
                           QByteArray(std::strerror(errno)) + ")";
    return serveHeadless(argc, argv, options, why.constData());
}
