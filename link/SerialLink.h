#pragma once

#include "link/DeviceIdentity.h"
#include "link/LinkTransport.h"
#include "protocol/EngineInterfaces.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace halvex {

// Raised by a read beyond the bytes that a notification announced.
class PortReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The link thread: owns the transport (the serial device, or the emulator link's listening
// socket and its one client) and waits with poll() on it and on a wake-up eventfd. Each read(2)
// of the device is one bytes-available notification for the handler; replies leave with write(2),
// and what the line cannot take at once waits in a bounded queue that drains on POLLOUT. While that
// queue is over its bound, no requests are read. Other threads reach the device only through post()
// and call(), whose closures run between notifications.
class SerialLink final {
public:
    using Handler = std::function<void(BytePort& port, uint16_t count)>;

    // At most this many received bytes are handed over in one notification.
    static constexpr int kReceiveQueueSize = 8192;
    // Received bytes kept while a handler leaves them unread; no reading beyond.
    static constexpr int kInputCapacity = 65536;
    // Replies waiting for the line beyond this stop the reading of requests.
    static constexpr std::size_t kOutputBound = 32 * 1024;

    SerialLink();
    ~SerialLink();
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Runs fn on the link thread between notifications; returns at once.
    void post(std::function<void()> fn);
    // Runs fn on the link thread and waits for it; runs it at once on the link thread.
    void call(const std::function<void()>& fn);
    bool onLinkThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Set before the first open; called on the link thread.
    void setHandler(Handler handler) { handler_ = std::move(handler); }
    // The open device failed (hang-up, removed, I/O error); it has been closed.
    void setFailureHandler(std::function<void(const PortError&)> f) { onFailure_ = std::move(f); }
    // An exception escaped the handler; the bytes it read are consumed.
    void setHandlerErrorHandler(std::function<void(const QString&)> f)
    {
        onHandlerError_ = std::move(f);
    }
    // After each round of notifications, once the replies have been handed to the line.
    void setAfterNotifications(std::function<void()> f) { afterNotifications_ = std::move(f); }
    // Before each wait of the link thread: does what is due and gives the milliseconds until
    // it is due again (-1: not until something else wakes the thread). Set before the first
    // open.
    void setTimeouts(std::function<int()> f) { timeouts_ = std::move(f); }
    // The TCP client went (or was dropped); its unread bytes and replies are gone.
    void setClientGone(std::function<void()> f) { onClientGone_ = std::move(f); }
    // A further client came while one is served and was closed at once; gives its address.
    void setClientRefused(std::function<void(const QString&)> f)
    {
        onClientRefused_ = std::move(f);
    }

    // Whether path names a terminal that a port could open: one that opens, or that exists
    // but is held by another program or not ours to open. Any thread; the device is
    // closed again at once.
    static bool probeDevice(const QString& path);
    // Link thread only: opens path exclusively as a raw 8N1 line without flow control at
    // baud, DTR off and RTS on. With required, only that device is taken: any other is
    // closed again untouched (kind ENotSameDevice). On failure the link stays closed.
    std::optional<PortError> openDevice(const QString& path, qint32 baud,
                                        const DeviceIdentity* required = nullptr);
    // Link thread only: the device that the line runs on, or ran on last.
    DeviceIdentity identity() const { return identity_; }
    // Link thread only: listens on the host:port address and serves one client at a time;
    // a client that goes is no failure of the link. On failure the link stays closed.
    std::optional<PortError> listen(const QString& address);
    // Link thread only: the listening socket while the link is one; null otherwise.
    const TcpListener* listener() const { return transport_ ? transport_->listener() : nullptr; }
    // Link thread only: closes the device, or the listener and its client; replies still
    // waiting are dropped.
    void closeDevice();
    // Link thread only: sets the rate of the open device.
    std::optional<PortError> setSpeed(qint32 baud);

    // While held, no requests are read: a sequence of actions runs as one.
    void hold(bool on)
    {
        held_.store(on);
        wake();
    }

    // For tests: an open link refuses this rate as a device without it does (0: none).
    void setRefusedSpeed(qint32 baud) { refusedSpeed_ = baud; }

    // Any thread.
    bool isOpen() const { return open_.load(); }
    // Bytes of replies waiting for the line now, and the most that ever waited.
    std::size_t queuedOutput() const { return queued_.load(); }
    std::size_t peakQueuedOutput() const { return peakQueued_.load(); }

private:
    class Port;

    void run();
    void wake();
    void runPosted();
    void readDevice(bool hungUp);
    void notify();
    // Hands the replies gathered so far to the line when it takes them at once, so that
    // a handler's bookkeeping after its reply does not delay the reply.
    void sendEarly();
    void send(const char* data, std::size_t size);
    void flushOutput();
    // The device is gone (hang-up, removed, I/O error): closes it and reports kind; a
    // TCP client that went is dropped and the listener waits for the next.
    void lost(const QString& kind);
    // The descriptor of the transport's peer; -1 while there is none.
    int fd() const { return transport_ ? transport_->fd() : -1; }
    // Writes what the line takes now: the count written (0 while it is full), or nothing
    // when the line was lost (it has been closed and reported).
    std::optional<std::size_t> writeNow(const char* data, std::size_t size);
    void acceptClients();
    bool clientHasEnded();
    // The transport took a new client: it starts with clean buffers.
    void clientTaken();
    // The link runs on transport from now on.
    void runOn(std::unique_ptr<LinkTransport> transport);
    void dropClient();
    void dropBuffers();

    std::thread thread_;
    int wakeFd_ = -1;
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::function<void()>> posted_;
    bool stopping_ = false;

    Handler handler_;
    std::function<void(const PortError&)> onFailure_;
    std::function<void(const QString&)> onHandlerError_;
    std::function<void()> afterNotifications_;
    std::function<int()> timeouts_;
    std::function<void()> onClientGone_;
    std::function<void(const QString&)> onClientRefused_;

    std::unique_ptr<LinkTransport> transport_; // while the link is open
    QString openPath_;                         // the device the open line runs on
    DeviceIdentity identity_;
    std::atomic<qint32> refusedSpeed_{0};
    std::atomic<bool> held_{false};
    uint64_t generation_ = 0; // counts opens and closes
    std::atomic<bool> open_{false};
    std::vector<char> input_;
    std::size_t inputSize_ = 0;
    std::string pending_; // replies of the current notification
    std::string output_;  // replies waiting for the line, from outputStart_ on
    std::size_t outputStart_ = 0;
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> peakQueued_{0};
};

} // namespace halvex
