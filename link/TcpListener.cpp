/*
 * Turns a host:port text into a listening TCP socket and hands out the connections that reach it.
 * open sends the text through TcpAddress::parse, resolves the host and keeps the first resolved
 * address that can be bound and listened on; a failure comes back as a PortError value. The
 * listening socket is non-blocking, so accept returns empty at once when nothing waits, and
 * acceptError_ then tells that case from a real failure. The listener closes its own descriptor
 * when destroyed.
 */
#include "link/TcpListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvex {

namespace {

// Connections that wait while the link thread is busy; each is taken or closed at once.
constexpr int kBacklog = SOMAXCONN;

PortError badAddress(const QString& message)
{
    return PortError{QStringLiteral("EBadAddress"), message};
}

// The error kinds of the link layer for a failed socket, bind or listen.
PortError socketError(int error)
{
    const QString text = QString::fromLocal8Bit(std::strerror(error));
    switch (error) {
    // Another program listens there: the operator sees the "already in use" box.
    case EADDRINUSE:
        return PortError{QStringLiteral("EAlreadyOpen"), text};
    case EACCES:
    case EPERM:
        return PortError{QStringLiteral("EAccessDenied"), text};
    // The address itself is at fault: this machine does not have it or does not support its
    // family, so the kind matches that of an unreadable address.
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
        return badAddress(text);
    default:
        return PortError{QStringLiteral("ESocket"), text};
    }
}

bool isLoopbackAddress(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

// host:port of a socket address, with the IPv6 host in brackets.
QString addressText(const sockaddr* address, socklen_t size)
{
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    // Numeric forms only, so no name lookup can hold up the thread that accepts.
    if (::getnameinfo(address, size, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return QStringLiteral("?");
    const QString h = QString::fromLatin1(host);
    return (address->sa_family == AF_INET6 ? '[' + h + ']' : h) + ':' + QString::fromLatin1(port);
}

} // namespace

std::optional<TcpAddress> TcpAddress::parse(QStringView text)
{
    // The last colon splits the text: "[::1]:65504" gives "[::1]" and "65504", while a bare "::1"
    // leaves ":" as the host and is refused below.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    QStringView host = text.left(colon);
    const QStringView portText = text.mid(colon + 1);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(u':') || host.contains(u'[') || host.contains(u']'))
        return std::nullopt; // an IPv6 host needs its brackets
    // At most five digits keep toInt far from overflow; a leading zero is refused, which also
    // rules out port 0.
    if (host.isEmpty() || portText.isEmpty() || portText.size() > 5 || portText.front() == u'0')
        return std::nullopt;
    for (QChar c : portText)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    const int port = portText.toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return TcpAddress{host.toString(), quint16(port)};
}

TcpListener::TcpListener(int fd, bool loopback, QString bound, quint16 port)
    : fd_(fd), loopback_(loopback), bound_(std::move(bound)), port_(port)
{
}

TcpListener::~TcpListener()
{
    ::close(fd_);
}

std::variant<std::unique_ptr<TcpListener>, PortError> TcpListener::open(const QString& address)
{
    const auto parsed = TcpAddress::parse(address);
    if (!parsed)
        return badAddress(QStringLiteral("\"%1\" is not a host:port address").arg(address));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray host = parsed->host.toUtf8();
    const QByteArray port = QByteArray::number(parsed->port);
    if (const int e = ::getaddrinfo(host.constData(), port.constData(), &hints, &found); e != 0)
        return badAddress(QString::fromLocal8Bit(::gai_strerror(e)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, &::freeaddrinfo);

    // The first address of the name that takes the socket; otherwise the first error.
    std::optional<PortError> firstError;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            if (!firstError)
                firstError = socketError(errno);
            continue;
        }
        // A restart may listen again at once, while the last run's connections linger.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // listen runs only after bind succeeds, so errno belongs to the call that failed; it is
        // read before close, which could change it.
        if (::bind(fd, a->ai_addr, a->ai_addrlen) < 0 || ::listen(fd, kBacklog) < 0) {
            if (!firstError)
                firstError = socketError(errno);
            ::close(fd);
            continue;
        }
        // The loopback flag and the text come from the address the socket really has, not from the
        // host as typed.
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
        const auto* b = reinterpret_cast<const sockaddr*>(&bound);
        return std::unique_ptr<TcpListener>(
            new TcpListener(fd, isLoopbackAddress(b), addressText(b, size), parsed->port));
    }
    return firstError ? *firstError : badAddress(QStringLiteral("No address to listen on"));
}

std::optional<TcpListener::Client> TcpListener::accept()
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd =
            ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal or a connection dropped while it waited says nothing about the next one, so
            // the loop tries again.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Nothing waiting is recorded as 0, so that the caller rests the listener only for a
            // real shortage.
            acceptError_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
            return std::nullopt;
        }
        acceptError_ = 0;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return Client{fd, addressText(reinterpret_cast<const sockaddr*>(&peer), size)};
    }
}

} // namespace halvex
