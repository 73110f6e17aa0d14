/*
 * Decides from the raw arguments and the environment whether a window can be shown, and turns the
 * options into a CommandLine. The display checks use plain string compares, environment lookups
 * and a trial connection, so they need no application object. The QStringList form of
 * parseCommandLine does the parsing, the messages and the exit status; the argc/argv form calls it
 * first, then walks the raw bytes again to replace the two paths. A result with exitStatus 0 or
 * more carries no options, so callers must look at that field first.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace halvex {

namespace {

// Compares whole arguments, so "--headless" matches and "--headless=1" does not. The scan starts
// at 1 because argv[0] is the program's name.
bool hasArgument(int argc, char** argv, std::initializer_list<const char*> names)
{
    for (int i = 1; i < argc; ++i)
        for (const char* name : names)
            if (std::strcmp(argv[i], name) == 0)
                return true;
    return false;
}

} // namespace

bool headlessAsked(int argc, char** argv)
{
    return hasArgument(argc, argv, {"--headless"});
}

// Looks only at what is named and tries no connection, unlike displayReachable. A variable that is
// set but empty counts as unset.
bool noDisplay(int argc, char** argv)
{
    return qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
           !hasArgument(argc, argv, {"-platform", "--platform"});
}

namespace {

// Whether a stream socket at path takes a connection; abstract adds Linux's abstract
// name (what X servers listen on beside the file).
bool socketAnswers(const QByteArray& path, bool abstract)
{
    // Zeroed, so that a file path ends in a NUL and an abstract name keeps the leading zero byte
    // that marks it.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int offset = abstract ? 1 : 0;
    // Keeps one byte free at the end: with Linux's 108-byte sun_path, a file path may have 107
    // bytes and an abstract name 106. A longer one counts as no answer instead of overrunning the
    // array.
    if (path.size() + offset >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path + offset, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // An abstract name is as long as this size says, and trailing zeros would be part of it, so
    // the whole structure's size would name another socket. For "/tmp/.X11-unix/X0" (17 bytes)
    // that gives 2 + 1 + 17 = 20.
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool displayReachable(int argc, char** argv)
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        hasArgument(argc, argv, {"-platform", "--platform"}))
        return true; // the platform named is the user's choice
    // A Wayland socket that does not answer is not the end: DISPLAY is still tried below.
    if (const QByteArray wayland = qgetenv("WAYLAND_DISPLAY"); !wayland.isEmpty()) {
        // A relative name lies in the runtime folder: "wayland-0" becomes
        // "/run/user/1000/wayland-0" when XDG_RUNTIME_DIR is "/run/user/1000".
        const QByteArray path =
            wayland.startsWith('/') ? wayland : qgetenv("XDG_RUNTIME_DIR") + '/' + wayland;
        if (socketAnswers(path, false))
            return true;
    }
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return false;
    // The last colon separates host and display number, since the host part may hold colons
    // itself.
    const qsizetype colon = display.lastIndexOf(':');
    const QByteArray host = colon < 0 ? QByteArray() : display.left(colon);
    if (colon < 0 || (!host.isEmpty() && host != "unix" && !host.startsWith('/')))
        return true; // over the network: Qt finds out, and says so
    // Drops the screen number, which is not part of the socket's name: ":0.1" gives "0.1", then
    // "0", and the path "/tmp/.X11-unix/X0".
    QByteArray number = display.mid(colon + 1);
    number.truncate(number.indexOf('.') < 0 ? number.size() : number.indexOf('.'));
    const QByteArray path = host.startsWith('/') ? display : "/tmp/.X11-unix/X" + number;
    return socketAnswers(path, false) || socketAnswers(path, true);
}

CommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lends a Tandy Color Computer four virtual drives, a printer and a clock over a serial "
        "line.\n\n"
        "While it runs, \"halvex ctl COMMAND\" controls it from a shell (\"halvex ctl --help\"\n"
        "lists the commands), and so does its control page in a browser: \"halvex ctl url\"\n"
        "prints the page's address with its key."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and ends."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version and ends."));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Serves without a window, as a service (also when there is no display)."));
    const QCommandLineOption config(
        QStringLiteral("config"), QStringLiteral("Uses this settings file instead of the default."),
        QStringLiteral("FILE"));
    const QCommandLineOption printTo(
        QStringLiteral("print-to"),
        QStringLiteral("Headless: appends printer output to FILE (default: "
                       "$XDG_DATA_HOME/halvex/printer.txt); FILE.pdf gets PDF pages."),
        QStringLiteral("FILE"));
    parser.addOptions({help, version, headless, config, printTo});

    CommandLine result;
    // parse() reports a bad option by its return value, where process() would end the program
    // itself; the caller gets to act on the status.
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "halvex: %s\n\n%s", qPrintable(parser.errorText()),
                     qPrintable(parser.helpText()));
        result.exitStatus = 2;
        return result;
    }
    // Checked before help and version, so "--help extra" is an error with status 2. With both
    // --help and --version, help wins.
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "halvex: Unexpected argument '%s'.\n\n%s",
                     qPrintable(parser.positionalArguments().first()),
                     qPrintable(parser.helpText()));
        result.exitStatus = 2;
        return result;
    }
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        result.exitStatus = 0;
        return result;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        result.exitStatus = 0;
        return result;
    }
    result.headless = parser.isSet(headless);
    result.configFile = BytePath::fromUserText(parser.value(config));
    result.printTo = BytePath::fromUserText(parser.value(printTo));
    return result;
}

CommandLine parseCommandLine(int argc, char** argv)
{
    QStringList arguments;
    // The program's name goes in too: the parser skips the first entry of the list.
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    CommandLine result = parseCommandLine(arguments);
    // Only arguments the parser has accepted reach the byte scan, which therefore reports no
    // errors of its own.
    if (result.exitStatus >= 0)
        return result;
    // Paths are bytes: the decoded arguments would turn a Latin-1 name into another one.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--") // the rest are no options
            break;
        // Handles both spellings, "--config FILE" and "--config=FILE"; the latter drops 8 + 1
        // bytes, the name and the "=". A repeated option overwrites the earlier value, so the last
        // one counts, as with the parser's value().
        for (auto [name, target] : {std::pair{QByteArray("--config"), &result.configFile},
                                    std::pair{QByteArray("--print-to"), &result.printTo}}) {
            if (arg == name && i + 1 < argc)
                *target = BytePath(argv[i + 1]);
            else if (arg.startsWith(name + '='))
                *target = BytePath(arg.mid(name.size() + 1));
        }
        // Without this skip, a file named "--" would end the scan, and one named "--print-to"
        // would be read as an option.
        if ((arg == "--config" || arg == "--print-to") && i + 1 < argc)
            ++i; // its value, whatever it looks like
    }
    return result;
}

} // namespace halvex
