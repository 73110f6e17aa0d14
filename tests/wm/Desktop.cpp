/*
 * Brings up a private X display with a window manager, runs the program on it and watches it from
 * outside through command-line X tools. The Desktop constructor starts the server, learns its
 * display number and starts the window manager there. Each tool call and each Program takes that
 * number from the Desktop, so the Desktop must outlive the Program. Waiting for a state goes
 * through waitFor, which also turns the event loop that QProcess needs to notice an exit.
 */
#include "Desktop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>

#include <csignal>

namespace halvex::test {

namespace {

constexpr int kStartTimeoutMs = 30000;

// Stops a process of the test's own: politely first, then for good.
void stop(QProcess& process)
{
    // A process that never started or has already ended returns here, so a second call costs
    // nothing.
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // Up to five seconds for each step. The last wait also lets QProcess note the end, so that the
    // same object can be started again.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

int numberAfter(const QByteArray& text, const char* label)
{
    // The first match counts, and case matters: "Width" finds "Width: 434" but not "Border width:
    // 0". A missing label gives 0, just like a real 0.
    const QRegularExpression re(QString::fromLatin1(label) + QStringLiteral(":\\s*(-?\\d+)"));
    const auto match = re.match(QString::fromLatin1(text));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

QString logTail(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll().right(2000))
                                          : QString();
}

} // namespace

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    // The condition is tried before the deadline, so it runs at least once, even with a timeout of
    // 0. One that calls a slow tool can overrun the deadline.
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // QProcess changes its state while events are handled, so a condition on process.state()
        // would not come true without this call.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return true;
}

Desktop::Desktop()
{
    // Starting an X server and a window manager is the test's own set-up, not what it
    // checks: on a loaded machine it now and then fails (openbox ending at once), and a
    // fresh try on a fresh display then succeeds. Each failure's reason is kept.
    QStringList problems;
    // Each try uses the same two QProcess objects, so stopAll() has to end them first. Each
    // failure overwrites problem_, hence the separate list.
    for (int attempt = 0; attempt < 3 && !startOnce(); ++attempt) {
        problems << problem_;
        qWarning("desktop not ready, trying again: %s", qPrintable(problem_));
        stopAll();
    }
    if (!ok_)
        problem_ = problems.join(QStringLiteral(" | "));
}

bool Desktop::startOnce()
{
    // -displayfd: the server picks a free display and writes its number on standard output.
    xserver_.start(QStringLiteral("Xvfb"),
                   {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!xserver_.waitForStarted(kStartTimeoutMs)) {
        problem_ = QStringLiteral("Xvfb did not start: ") + xserver_.errorString();
        return false;
    }
    QByteArray number;
    waitFor(
        [&] {
            // The number can arrive in pieces, so they are gathered up to the newline that ends
            // it. A server that dies early also ends the wait.
            xserver_.waitForReadyRead(100);
            number += xserver_.readAllStandardOutput();
            return number.contains('\n') || xserver_.state() == QProcess::NotRunning;
        },
        kStartTimeoutMs);
    if (!number.contains('\n')) {
        problem_ = QStringLiteral("Xvfb gave no display number: ") +
                   QString::fromLocal8Bit(xserver_.readAllStandardError());
        return false;
    }
    display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    windowManager_.setProcessEnvironment(env);
    windowManager_.setStandardOutputFile(QProcess::nullDevice());
    // What openbox says goes to a file, read when it does not take over.
    windowManagerLog_ = QStringLiteral("%1/halvex-openbox-%2-%3.log")
                            .arg(QDir::tempPath())
                            .arg(QCoreApplication::applicationPid())
                            .arg(display_.mid(1));
    // Has to be set before start(). The process id and the display number in the name keep test
    // programs running side by side from sharing a log.
    windowManager_.setStandardErrorFile(windowManagerLog_);
    windowManager_.start(QStringLiteral("openbox"), {"--sm-disable"});
    if (!windowManager_.waitForStarted(kStartTimeoutMs)) {
        problem_ = QStringLiteral("openbox did not start: ") + windowManager_.errorString();
        return false;
    }
    // The window manager announces itself on the root window once it manages windows.
    ok_ = waitFor(
        [this] {
            // A started process is not enough. While the property is missing or xprop fails, the
            // text lacks these words and the polling goes on.
            return tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
        },
        kStartTimeoutMs);
    if (!ok_)
        problem_ =
            QStringLiteral("openbox on %1 did not take over (%2)")
                .arg(display_,
                     windowManager_.state() == QProcess::Running
                         ? QStringLiteral("running")
                         : QStringLiteral("ended with status %1").arg(windowManager_.exitCode())) +
            (xserver_.state() == QProcess::Running ? QString() : QStringLiteral("; Xvfb ended: ")) +
            QString::fromLocal8Bit(xserver_.readAllStandardError()).right(2000) +
            QStringLiteral("; openbox said: ") + logTail(windowManagerLog_);
    return ok_;
}

Desktop::~Desktop()
{
    stopAll();
}

void Desktop::stopAll()
{
    // The window manager goes first, as it is a client of the server and would lose its
    // connection.
    stop(windowManager_);
    stop(xserver_);
    // Clearing the path afterwards makes a later call, such as the destructor's after a failed
    // start, skip the removal.
    if (!windowManagerLog_.isEmpty())
        QFile::remove(windowManagerLog_);
    windowManagerLog_.clear();
}

QByteArray Desktop::tool(const QString& program, const QStringList& args) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    p.setProcessEnvironment(env);
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForFinished(kStartTimeoutMs)) {
        stop(p);
        return {};
    }
    // A tool that succeeds without printing looks like one that failed, so click() and pressKey()
    // end with a command that prints.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? p.readAllStandardOutput()
                                                                       : QByteArray();
}

quint64 Desktop::findWindow(const QString& title) const
{
    // xdotool takes a regular expression: the title is escaped and tied to both ends, so a longer
    // title that contains it does not match.
    const QByteArray ids = tool("xdotool", {"search", "--onlyvisible", "--name",
                                            "^" + QRegularExpression::escape(title) + "$"});
    // Of several matches the first is taken. Empty output splits into one empty part, which
    // converts to 0.
    return ids.split('\n').value(0).trimmed().toULongLong();
}

QRect Desktop::clientGeometry(quint64 window) const
{
    const QByteArray info = tool("xwininfo", {"-id", QString::number(window)});
    return {numberAfter(info, "Absolute upper-left X"), numberAfter(info, "Absolute upper-left Y"),
            numberAfter(info, "Width"), numberAfter(info, "Height")};
}

QPoint Desktop::framePosition(quint64 window) const
{
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
    const QByteArray extents =
        tool("xprop", {"-id", QString::number(window), "_NET_FRAME_EXTENTS"});
    const QList<QByteArray> parts = extents.mid(extents.indexOf('=') + 1).split(',');
    const QRect client = clientGeometry(window);
    // Without the property there is no '=' and the text does not split into four parts: the
    // client's own corner is returned.
    if (parts.size() != 4)
        return client.topLeft();
    // With extents 1, 1, 20, 5 and the client at 91, 140 the frame starts at 90, 120.
    return client.topLeft() - QPoint(parts[0].trimmed().toInt(), parts[2].trimmed().toInt());
}

bool Desktop::click(quint64 window, QPoint at) const
{
    const QString id = QString::number(window);
    // --sync holds the click back until the pointer has moved.
    return !tool("xdotool", {"mousemove", "--sync", "--window", id, QString::number(at.x()),
                             QString::number(at.y()), "click", "1", "getmouselocation"})
                .isEmpty();
}

bool Desktop::pressKey(quint64 window, const QString& key) const
{
    const QString id = QString::number(window);
    // --sync waits until the window is active, since the key goes to the window that has the
    // focus.
    return !tool("xdotool", {"windowactivate", "--sync", id, "key", "--clearmodifiers", key,
                             "getactivewindow"})
                .isEmpty();
}

Program::Program(const Desktop& desktop, const QString& configHome)
    : desktop_(desktop), configHome_(configHome)
{
}

Program::~Program()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
}

bool Program::start()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An inherited platform such as offscreen would keep the window off this display.
    env.remove("QT_QPA_PLATFORM");
    env.insert("DISPLAY", desktop_.display());
    env.insert("XDG_CONFIG_HOME", configHome_);
    env.insert("HALVEX_PRINT_GEOMETRY", "1");
    // Under AddressSanitizer: what the X11 client libraries leave allocated at exit is not
    // this test's matter (the offscreen tests keep leak detection), the exit status is.
    const QString asan = env.value("ASAN_OPTIONS");
    // Added at the end, so options already set are kept: "a=1" becomes "a=1:detect_leaks=0".
    env.insert("ASAN_OPTIONS", asan.isEmpty() ? "detect_leaks=0" : asan + ":detect_leaks=0");
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(HALVEX_BIN), {});
    return process.waitForStarted(kStartTimeoutMs);
}

quint64 Program::waitForMainWindow()
{
    quint64 id = 0;
    waitFor([&] { return (id = desktop_.findWindow("Halvex Server")) != 0; });
    return id;
}

bool Program::terminate()
{
    ::kill(pid_t(process.processId()), SIGTERM);
    // The exit status and code count only once the process has ended, so the wait stands first in
    // the chain.
    return waitFor([this] { return process.state() == QProcess::NotRunning; }) &&
           process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QByteArray Program::errors()
{
    // Reading empties QProcess's buffer, so the text is gathered here and a later call still
    // returns all of it.
    errors_ += process.readAllStandardError();
    return errors_;
}

QString settingsPath(const QString& configHome)
{
    return configHome + "/halvex.ini";
}

void writeSettings(const QString& configHome, const QByteArray& text)
{
    // Replaces the whole file. The newline before [Control] keeps that header on its own line when
    // text does not end with one.
    QFile file(settingsPath(configHome));
    // The control API on any free port: at its fixed one another program may listen, and
    // the box that says so would take the clicks meant for the window.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text + "\n[Control]\nListen=127.0.0.1:0\n");
}

QString settingsValue(const QString& configHome, const QString& section, const QString& key)
{
    const QSettings settings(settingsPath(configHome), QSettings::IniFormat);
    return settings.value(section + "/" + key).toString();
}

} // namespace halvex::test
