#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Loopback TCP for the emulator link's tests: free ports and a client connection.
namespace halvex::test {

inline sockaddr_in loopbackAddress(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A loopback port that nothing listens on at this moment.
inline quint16 freeTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddress(0);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A socket listening on 127.0.0.1:port, as another program that holds the port; port 0
// takes a free one at once, which no one else can take between its choice and the listen.
class TcpHolder {
public:
    explicit TcpHolder(quint16 port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopbackAddress(port);
        ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(fd_, 1) == 0;
    }
    ~TcpHolder() { ::close(fd_); }
    TcpHolder(const TcpHolder&) = delete;
    TcpHolder& operator=(const TcpHolder&) = delete;
    bool ok() const { return ok_; }
    quint16 port() const
    {
        sockaddr_in a{};
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        return ntohs(a.sin_port);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// A non-blocking client connection to 127.0.0.1:port, with TCP_NODELAY as an emulator
// would set it.
class TcpClient {
public:
    explicit TcpClient(quint16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopbackAddress(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~TcpClient() { close(); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Whether the server closes this connection within the time, without a byte for it.
    bool closedByServer(int timeoutMs = 20000) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char c = 0;
        const ssize_t n = ::read(fd_, &c, 1);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A client of a program's emulator link once the program listens on port; null when it
// does not within timeoutMs. Events keep flowing meanwhile (a QProcess's output, say).
inline std::unique_ptr<TcpClient> connectWhenListening(quint16 port, int timeoutMs = 20000)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        auto client = std::make_unique<TcpClient>(port);
        if (client->connected())
            return client;
        if (deadline.hasExpired())
            return nullptr;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
}

} // namespace halvex::test
