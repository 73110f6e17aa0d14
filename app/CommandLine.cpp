#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace halvex {

namespace {

bool hasArgument(int argc, char** argv, std::initializer_list<const char*> names)
{
    for (int i = 1; i < argc; ++i)
        for (const char* name : names)
            if (std::strcmp(argv[i], name) == 0)
                return true;
    return false;
}

} // namespace

bool headlessAsked(int argc, char** argv) { return hasArgument(argc, argv, {"--headless"}); }

bool noDisplay(int argc, char** argv)
{
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
           !hasArgument(argc, argv, {"-platform", "--platform"});
}

CommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lends a Tandy Color Computer four virtual drives, a printer and a clock over a serial line."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and ends."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Shows the version and ends."));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Serves without a window, as a service (also when there is no display)."));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Uses this settings file instead of the default."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption printTo(
        QStringLiteral("print-to"),
        QStringLiteral("Headless: appends printer output to FILE (default: "
                       "$XDG_DATA_HOME/halvex/printer.txt)."),
        QStringLiteral("FILE"));
    parser.addOptions({help, version, headless, config, printTo});

    CommandLine result;
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "halvex: %s\n\n%s", qPrintable(parser.errorText()),
                     qPrintable(parser.helpText()));
        result.exitStatus = 2;
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "halvex: Unexpected argument '%s'.\n\n%s",
                     qPrintable(parser.positionalArguments().first()), qPrintable(parser.helpText()));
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
    result.configFile = parser.value(config);
    result.printTo = parser.value(printTo);
    return result;
}

} // namespace halvex
