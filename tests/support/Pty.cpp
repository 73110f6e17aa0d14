/*
 * Opens a pseudo-terminal pair and moves bytes through its master end. Waiting is done with
 * QTest::qWait, so a port under test in the same thread gets its events handled between attempts.
 */
#include "Pty.h"

#include <QDeadlineTimer>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace halvex::test {

Pty::Pty()
{
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        master_ = slave_ = -1;
        return;
    }
    slavePath_ = QString::fromLocal8Bit(name);
    // Raw mode keeps the terminal from echoing or translating bytes, and O_NONBLOCK lets reads and
    // writes return at once.
    termios settings{};
    ::tcgetattr(master_, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(master_, TCSANOW, &settings);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty()
{
    closeMaster();
    if (slave_ >= 0)
        ::close(slave_);
}

termios Pty::slaveSettings() const
{
    termios settings{};
    ::tcgetattr(slave_, &settings);
    return settings;
}

bool Pty::writeAll(const QByteArray& bytes, int timeoutMs)
{
    // One deadline covers the whole write, but it is checked only when no byte could be written.
    QDeadlineTimer deadline(timeoutMs);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno != EAGAIN) {
            return false;
        } else {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(2); // let the port under test drain the terminal
        }
    }
    return true;
}

QByteArray Pty::readAvailable()
{
    QByteArray out;
    char buffer[4096];
    ssize_t n;
    // An empty line ends the loop with EAGAIN, which relies on the master being non-blocking.
    while (master_ >= 0 && (n = ::read(master_, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    return out;
}

void Pty::closeMaster()
{
    if (master_ >= 0)
        ::close(master_);
    // The destructor calls this again, so the reset prevents a second close.
    master_ = -1;
}

void Pty::pumpOnce(QByteArray& received)
{
    // pump counts 5 ms for each call, so the two values must agree.
    QTest::qWait(5);
    received += readAvailable();
}

} // namespace halvex::test
