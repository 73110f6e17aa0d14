#pragma once

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace halvex::test {

// The built program, offscreen, with its settings (and data folder) in a folder of the
// test's own. fileSizeLimit > 0 sets RLIMIT_FSIZE in the program only; standardOutput
// names a file (or FIFO) that takes the program's standard output.
class Halvex {
public:
    explicit Halvex(const QString& configHome, const QStringList& arguments = {},
                    QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel,
                    rlim_t fileSizeLimit = 0, const QString& standardOutput = {})
    {
        if (!standardOutput.isEmpty())
            process.setStandardOutputFile(standardOutput);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", configHome);
        env.insert("XDG_DATA_HOME", configHome + "/data");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(channels);
        // The program must not inherit the test's end of the line.
        for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System))
            if (const int n = fd.fileName().toInt(); n > 2)
                ::fcntl(n, F_SETFD, FD_CLOEXEC);
        if (fileSizeLimit > 0)
            process.setChildProcessModifier([fileSizeLimit] {
                const rlimit limit{fileSizeLimit, fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            });
        process.start(QStringLiteral(HALVEX_BIN), arguments);
    }
    ~Halvex()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    Halvex(const Halvex&) = delete;
    Halvex& operator=(const Halvex&) = delete;

    // Whether the program holds the given device open.
    bool holds(const QString& device) const
    {
        const QDir fds(QString("/proc/%1/fd").arg(process.processId()));
        for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System))
            if (fd.symLinkTarget() == device)
                return true;
        return false;
    }
    // SIGTERM, then whether the program ended cleanly with status 0.
    bool terminate(int timeoutMs = 15000)
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        return process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    QProcess process;
};

} // namespace halvex::test
