#pragma once

#include "AsPath.h"
#include "Pty.h"
#include "WireTesting.h"
#include "server/SettingsLock.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QUrl>

// What the tests of the control API and halvex ctl share: the CoCo's reads over the line,
// and the address and key of the program that serves a settings file.
namespace halvex::test {

// Sector lsn of drive as the CoCo reads it over the line; empty when no reply came.
inline QByteArray readSectorOver(Pty& pty, int drive, int lsn)
{
    QByteArray got;
    if (!pty.writeAll(readRequest(drive, uint32_t(lsn))))
        return {};
    pty.pump(got, [&] { return got.size() >= kSectorBytes + 3; });
    return got.mid(1, kSectorBytes);
}

// The control API of the program that serves ini, once it has published its address (or
// why it has none) in the lock file; the key is the one in configHome's "halvex" folder.
struct PublishedControl {
    bool published = false;
    int port = 0; // 0 when the program has no API
    QByteArray key;
};

inline PublishedControl waitForControl(const QString& configHome, const QString& ini,
                                       int timeoutMs = 20000)
{
    PublishedControl control;
    control.published = QTest::qWaitFor(
        [&] { return !halvex::SettingsLock::served(asPath(ini)).control.isEmpty(); }, timeoutMs);
    const QUrl address(halvex::SettingsLock::served(asPath(ini)).control);
    control.port = address.port() > 0 ? address.port() : 0;
    QFile key(configHome + "/halvex/control-key");
    if (key.open(QIODevice::ReadOnly))
        control.key = key.readAll().trimmed();
    return control;
}

// Runs `program ctl --config settings args...` (program: the built halvex) and gives its
// exit status, 128 + the signal's number when it was killed; out and err get what it
// printed. Its standard output goes to the file terminal instead when one is named (a
// pseudo-terminal, for what ctl does on a terminal).
inline int runCtl(const QString& program, const QString& settings, const QStringList& args,
                  QByteArray* out = nullptr, QByteArray* err = nullptr,
                  const QString& terminal = {})
{
    QProcess p;
    if (!terminal.isEmpty())
        p.setStandardOutputFile(terminal);
    p.start(program, QStringList{"ctl", "--config", settings} + args);
    p.waitForFinished(30000);
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : 128 + p.exitCode();
}

} // namespace halvex::test
