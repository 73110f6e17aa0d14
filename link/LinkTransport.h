#pragma once

#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace halvex {

class TcpListener;

// Why opening, reconfiguring or running a port failed: a kind name and the system's text.
struct PortError {
    QString kind;
    QString message;

    // The text the operator is shown for this error.
    QString messageText() const;
};

// The error kinds of the port layer for a system error number, and such an error.
QString kindOfErrno(int error);
PortError errnoError(int error);

// What the link thread runs on: a serial line, or the emulator link's listener and the
// one client it serves. The link reads requests from fd(), sends replies through write()
// and polls; what differs between the two lives behind this interface.
class LinkTransport {
public:
    virtual ~LinkTransport() = default;

    // The descriptor that requests come in on and replies leave by, non-blocking; -1
    // while there is none (a listener that serves no client).
    virtual int fd() const = 0;
    // write(2) on fd(), with its result and errno.
    virtual ssize_t write(const char* data, std::size_t size) = 0;
    // Sets the line rate; a transport without one takes every rate.
    virtual std::optional<PortError> setSpeed(qint32 baud) = 0;

    // Whether the peer on fd() may go while the transport stays: the link then drops
    // that peer alone and waits for the next.
    virtual bool waitsForPeers() const { return false; }
    // Closes the peer on fd(); fd() is -1 afterwards.
    virtual void closePeer() {}

    // What the link does while new peers are taken.
    struct Arrivals {
        // Ends the peer served now when it has ended; whether there is room for a new one.
        std::function<bool()> makeRoom;
        // A new peer is fd() now.
        std::function<void()> taken;
        // A further peer was turned away; gives its address.
        std::function<void(const QString&)> refused;
    };
    // A descriptor that is readable while a new peer waits (-1: none now), and the
    // milliseconds poll may sleep before that is asked again (-1: for ever).
    virtual int arrivalsFd() { return -1; }
    virtual int pollTimeout() const { return -1; }
    // Takes the peers that wait, a bounded number at a time.
    virtual void takeArrivals(const Arrivals&) {}
    // The listening socket, for a transport that listens; null otherwise.
    virtual const TcpListener* listener() const { return nullptr; }
};

} // namespace halvex
