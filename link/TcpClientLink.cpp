#include "link/TcpClientLink.h"

#include "link/TcpListener.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace halvex {

namespace {

// A crowd of connections must not keep the link thread in the accept path.
constexpr int kAcceptsPerRound = 16;

} // namespace

TcpClientLink::TcpClientLink(std::unique_ptr<TcpListener> listener) : listener_(std::move(listener))
{
}

TcpClientLink::~TcpClientLink()
{
    closePeer();
}

ssize_t TcpClientLink::write(const char* data, std::size_t size)
{
    return ::send(client_, data, size, MSG_NOSIGNAL);
}

void TcpClientLink::closePeer()
{
    if (client_ < 0)
        return;
    ::close(client_);
    client_ = -1;
}

int TcpClientLink::arrivalsFd()
{
    if (pausedUntil_ && std::chrono::steady_clock::now() >= *pausedUntil_)
        pausedUntil_.reset();
    return pausedUntil_ ? -1 : listener_->fd();
}

int TcpClientLink::pollTimeout() const
{
    if (!pausedUntil_)
        return -1;
    const auto left = *pausedUntil_ - std::chrono::steady_clock::now();
    // Rounded up: waking before the time would only poll again.
    return int(std::max<std::chrono::milliseconds::rep>(
        0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void TcpClientLink::takeArrivals(const Arrivals& hooks)
{
    for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
        auto client = listener_->accept();
        if (!client)
            break;
        if (client_ >= 0 && !hooks.makeRoom()) {
            ::close(client->fd);
            hooks.refused(client->peer);
            continue;
        }
        client_ = client->fd;
        hooks.taken();
    }
    // Out of descriptors the waiting client stays readable and poll would return at once,
    // again and again: the listener rests instead and tries again later.
    const int error = listener_->acceptError();
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
        pausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
}

} // namespace halvex
