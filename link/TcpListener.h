#pragma once

#include "link/SerialLink.h"

#include <QString>

#include <memory>
#include <optional>
#include <variant>

namespace halvex {

// A "host:port" address of the emulator link; an IPv6 host is written in brackets
// ("[::1]:65504").
struct TcpAddress {
    QString host;
    quint16 port = 0;

    // Empty for text that is not host:port with a port 1..65535.
    static std::optional<TcpAddress> parse(QStringView text);
};

// The listening socket of the emulator link, non-blocking. Each accepted client comes
// non-blocking with TCP_NODELAY, so that every reply leaves at once.
class TcpListener final {
public:
    // One accepted connection: its descriptor (the caller closes it) and who it is.
    struct Client {
        int fd = -1;
        QString peer;
    };

    // Listens on address; a text that is no address, a name that does not resolve, a port
    // in use or not ours to take gives the error instead.
    static std::variant<std::unique_ptr<TcpListener>, PortError> open(const QString& address);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    int fd() const { return fd_; }
    // Whether only this machine can reach the socket.
    bool isLoopback() const { return loopback_; }
    // The address and port bound, as host:port.
    QString boundAddress() const { return bound_; }
    quint16 boundPort() const { return port_; }

    // The next waiting connection; empty when none waits (or it went before it was taken),
    // or when it cannot be taken now (see acceptError).
    std::optional<Client> accept();
    // Why the last accept took nothing: 0 when nothing waited, else the errno (EMFILE
    // when this process has no descriptor left).
    int acceptError() const { return acceptError_; }

private:
    TcpListener(int fd, bool loopback, QString bound, quint16 port);

    const int fd_;
    const bool loopback_;
    const QString bound_;
    const quint16 port_;
    int acceptError_ = 0;
};

} // namespace halvex
