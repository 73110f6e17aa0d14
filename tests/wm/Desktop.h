#pragma once

#include <QByteArray>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>

namespace halvex::test {

// Waits until condition holds, turning the event loop; false after timeoutMs.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 30000);

// An X server (Xvfb on a free display) with the openbox window manager: the desktop a
// user has. Both stop when the object goes, whatever happened in between.
class Desktop {
public:
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Whether the server runs and the window manager has taken over.
    bool ok() const { return ok_; }
    // Why the desktop is not there, when it is not.
    QString problem() const { return problem_; }
    QString display() const { return display_; }
    // The X server's process, whose CPU is spent on what its clients draw.
    qint64 serverProcessId() const { return xserver_.processId(); }

    // Runs an X tool (xprop, xwininfo, xdotool) on this display; its standard output, or
    // an empty text when it failed.
    QByteArray tool(const QString& program, const QStringList& args) const;

    // The id of the visible top-level window titled exactly title, or 0.
    quint64 findWindow(const QString& title) const;
    // A window's client area on the screen, and its frame's outer top-left as the
    // window manager has drawn it (client position minus _NET_FRAME_EXTENTS).
    QRect clientGeometry(quint64 window) const;
    QPoint framePosition(quint64 window) const;
    // Clicks at a point of the window's client area (XTEST, as a user's mouse does).
    bool click(quint64 window, QPoint at) const;
    // Brings the window to the front and presses a key there.
    bool pressKey(quint64 window, const QString& key) const;

private:
    // One try at starting the server and the window manager; false with problem_ set.
    bool startOnce();
    void stopAll();

    QProcess xserver_;
    QProcess windowManager_;
    QString display_;
    QString windowManagerLog_;
    QString problem_;
    bool ok_ = false;
};

// The built program on a desktop, with its settings file in a folder of its own. The
// process is killed when the object goes, if it still runs.
class Program {
public:
    Program(const Desktop& desktop, const QString& configHome);
    ~Program();

    bool start();
    // The main window once it is mapped, or 0 after the timeout.
    quint64 waitForMainWindow();
    // SIGTERM, then waits for the end: true when it ended normally with status 0.
    bool terminate();
    // Everything the program wrote on standard error.
    QByteArray errors();

    QProcess process;

private:
    const Desktop& desktop_;
    QString configHome_;
    QByteArray errors_;
};

// Reads and writes the settings file of a test's folder; what is written puts the control
// API on a free port.
QString settingsPath(const QString& configHome);
void writeSettings(const QString& configHome, const QByteArray& text);
// The value of key in the settings file, case-insensitive, or an empty text.
QString settingsValue(const QString& configHome, const QString& section, const QString& key);

} // namespace halvex::test
