#pragma once

#include <QByteArray>
#include <QString>

#include <termios.h>

namespace halvex::test {

// A pseudo-terminal pair: the test speaks on the raw, non-blocking master while the
// port under test opens the slave by its path. The slave stays open here too, so its
// line settings can be read back.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0; }
    // The test's end of the line: raw and non-blocking.
    int masterFd() const { return master_; }
    QString slavePath() const { return slavePath_; }
    termios slaveSettings() const;

    // Writes every byte, running the event loop while the terminal is full.
    bool writeAll(const QByteArray& bytes, int timeoutMs = 10000);
    // What the master has received so far, without waiting.
    QByteArray readAvailable();
    // Hangs up the line as a vanished peer does.
    void closeMaster();
    // Lets the event loop run and collects what the master receives until done() or
    // the time is up; gives done().
    template <typename Done> bool pump(QByteArray& received, Done done, int timeoutMs = 10000);

private:
    void pumpOnce(QByteArray& received);

    int master_ = -1;
    int slave_ = -1;
    QString slavePath_;
};

template <typename Done> bool Pty::pump(QByteArray& received, Done done, int timeoutMs)
{
    for (int waited = 0; !done(); waited += 5) {
        if (waited >= timeoutMs)
            return false;
        pumpOnce(received);
    }
    return true;
}

} // namespace halvex::test
