#pragma once

#include "link/LinkTransport.h"

#include <chrono>
#include <memory>
#include <optional>

namespace halvex {

// The emulator link as the link thread runs it: the listening socket and the one client
// it serves. A client that goes is no loss of the link: the listener takes the next.
class TcpClientLink final : public LinkTransport {
public:
    // How long the listener rests when a client cannot be taken for want of descriptors.
    static constexpr std::chrono::milliseconds kAcceptPause{250};

    explicit TcpClientLink(std::unique_ptr<TcpListener> listener);
    ~TcpClientLink() override;
    TcpClientLink(const TcpClientLink&) = delete;
    TcpClientLink& operator=(const TcpClientLink&) = delete;

    int fd() const override { return client_; }
    // send(2): a client that has gone gives EPIPE, not the signal that would end the
    // program.
    ssize_t write(const char* data, std::size_t size) override;
    std::optional<PortError> setSpeed(qint32) override { return std::nullopt; }
    bool waitsForPeers() const override { return true; }
    void closePeer() override;
    int arrivalsFd() override;
    int pollTimeout() const override;
    void takeArrivals(const Arrivals& hooks) override;
    const TcpListener* listener() const override { return listener_.get(); }

private:
    std::unique_ptr<TcpListener> listener_;
    int client_ = -1;
    // While the process has no descriptor for a waiting client, the listener rests till then.
    std::optional<std::chrono::steady_clock::time_point> pausedUntil_;
};

} // namespace halvex
