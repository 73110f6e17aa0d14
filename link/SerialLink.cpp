#include "link/SerialLink.h"

#include "link/SerialDevice.h"
#include "link/TcpClientLink.h"
#include "link/TcpListener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvex {

namespace {

// Bytes taken from the device per read(2): a whole burst of requests while the line
// keeps up, a few requests once replies wait, so that they cannot pile up.
constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kBackedUpReadChunk = 64;
// Reads of the served client, at most, while a further one waits to be taken.
constexpr int kEndReads = 4;

const QLatin1String kHangUp("EHangUp");

} // namespace

// The device as the handler sees it during one notification: reads come from the
// received bytes, replies are gathered and leave when the notification is over.
class SerialLink::Port final : public BytePort {
public:
    Port(SerialLink& link, std::size_t size) : link_(link), end_(size) {}

    uint8_t readByte() override
    {
        if (next_ == end_)
            throw PortReadError("Read past the received bytes");
        return static_cast<uint8_t>(link_.input_[next_++]);
    }
    void writeByte(uint8_t b) override
    {
        const char c = static_cast<char>(b);
        write(&c, 1);
    }
    void writeBlock(const uint8_t* data, std::size_t count) override
    {
        write(reinterpret_cast<const char*>(data), count);
    }
    void writeString(const QByteArray& bytes) override
    {
        write(bytes.constData(), std::size_t(bytes.size()));
    }
    void flush() override { link_.sendEarly(); }
    std::size_t consumed() const { return next_; }

private:
    void write(const char* data, std::size_t count)
    {
        if (link_.fd() < 0)
            throw PortWriteError("Cannot write to the serial port: it is not open");
        link_.pending_.append(data, count);
    }

    SerialLink& link_;
    std::size_t next_ = 0;
    const std::size_t end_;
};

SerialLink::SerialLink() : input_(kInputCapacity)
{
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

SerialLink::~SerialLink()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    closeDevice(); // the thread has ended: its state is ours now
    ::close(wakeFd_);
}

void SerialLink::wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void SerialLink::post(std::function<void()> fn)
{
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    wake();
}

void SerialLink::call(const std::function<void()>& fn)
{
    if (onLinkThread())
        return fn();
    bool finished = false;
    post([&] {
        fn();
        std::lock_guard lock(mutex_);
        finished = true;
        done_.notify_all();
    });
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished; });
}

void SerialLink::runPosted()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty())
                return;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        fn();
    }
}

void SerialLink::run()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ && posted_.empty())
                return;
        }
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        const uint64_t generation = generation_;
        if (fd() >= 0) {
            fds[1].fd = fd();
            if (queued_.load() <= kOutputBound && inputSize_ < input_.size() && !held_.load())
                fds[1].events |= POLLIN;
            if (queued_.load() > 0)
                fds[1].events |= POLLOUT;
        }
        if (transport_)
            fds[2] = {transport_->arrivalsFd(), POLLIN, 0};
        int timeout = transport_ ? transport_->pollTimeout() : -1;
        if (timeouts_) {
            const int due = timeouts_();
            if (due >= 0 && (timeout < 0 || due < timeout))
                timeout = due;
        }
        if (::poll(fds, 3, timeout) < 0)
            continue; // EINTR
        if (fds[0].revents & POLLIN)
            runPosted();
        if (generation != generation_)
            continue; // closed or reopened by a posted action
        if (fds[1].fd >= 0) {
            const short got = fds[1].revents;
            if (got & POLLOUT)
                flushOutput();
            if (fd() >= 0 && (got & POLLIN))
                readDevice((got & POLLHUP) != 0);
            else if (fd() >= 0 && (got & POLLHUP))
                lost(kHangUp);
            else if (fd() >= 0 && (got & (POLLERR | POLLNVAL)))
                lost(kindOfErrno(EIO));
        }
        // After the client's last bytes: a client that went makes room for the next.
        if (fds[2].fd >= 0 && (fds[2].revents & POLLIN))
            acceptClients();
    }
}

void SerialLink::readDevice(bool hungUp)
{
    const std::size_t chunk = queued_.load() > 0 ? kBackedUpReadChunk : kReadChunk;
    const std::size_t room = std::min(chunk, input_.size() - inputSize_);
    const ssize_t n = ::read(fd(), input_.data() + inputSize_, room);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        // A pseudo-terminal whose other end has gone reads EIO.
        return lost(errno == EIO && hungUp ? QString(kHangUp) : kindOfErrno(errno));
    }
    if (n == 0)
        return lost(kHangUp);
    inputSize_ += std::size_t(n);
    notify();
}

void SerialLink::notify()
{
    // Whatever a handler leaves unread stays at the front and comes again with the next
    // notification, which only new bytes raise.
    while (inputSize_ > 0 && fd() >= 0) {
        const std::size_t size = std::min<std::size_t>(inputSize_, kReceiveQueueSize);
        Port port(*this, size);
        if (handler_) {
            try {
                handler_(port, static_cast<uint16_t>(size));
            } catch (const std::exception& e) {
                if (onHandlerError_)
                    onHandlerError_(QString::fromUtf8(e.what()));
            }
        }
        const std::size_t used = handler_ ? port.consumed() : size;
        send(pending_.data(), pending_.size());
        pending_.clear();
        if (fd() < 0)
            break; // the line or the client went while the replies left: nothing is left
        std::memmove(input_.data(), input_.data() + used, inputSize_ - used);
        inputSize_ -= used;
        if (used < size)
            break;
    }
    if (afterNotifications_)
        afterNotifications_();
}

void SerialLink::sendEarly()
{
    // Only straight to a line that takes the bytes now; anything else (a full line, a
    // lost one) is left to the send after the handler, which deals with it.
    if (fd() < 0 || pending_.empty() || output_.size() != outputStart_)
        return;
    ssize_t n;
    do
        n = transport_->write(pending_.data(), pending_.size());
    while (n < 0 && errno == EINTR);
    if (n > 0)
        pending_.erase(0, std::size_t(n));
}

void SerialLink::send(const char* data, std::size_t size)
{
    if (size == 0 || fd() < 0)
        return;
    std::size_t sent = 0;
    // Straight to the line while nothing waits before these bytes.
    if (output_.size() == outputStart_) {
        const auto written = writeNow(data, size);
        if (!written)
            return;
        sent = *written;
    }
    if (sent < size) {
        output_.append(data + sent, size - sent);
        const std::size_t waiting = output_.size() - outputStart_;
        queued_.store(waiting);
        if (waiting > peakQueued_.load())
            peakQueued_.store(waiting);
    }
}

void SerialLink::flushOutput()
{
    if (outputStart_ < output_.size() && fd() >= 0) {
        const auto written = writeNow(output_.data() + outputStart_, output_.size() - outputStart_);
        if (!written)
            return;
        outputStart_ += *written;
    }
    if (outputStart_ == output_.size()) {
        output_.clear();
        outputStart_ = 0;
    } else if (outputStart_ > kOutputBound) {
        output_.erase(0, outputStart_);
        outputStart_ = 0;
    }
    queued_.store(output_.size() - outputStart_);
}

std::optional<std::size_t> SerialLink::writeNow(const char* data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = transport_->write(data + sent, size - sent);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN) {
            lost(kindOfErrno(errno));
            return std::nullopt;
        } else {
            break; // the line is full for now: the rest waits for POLLOUT
        }
    }
    return sent;
}

void SerialLink::lost(const QString& kind)
{
    if (transport_->waitsForPeers())
        return dropClient(); // the listener stays for the next client
    // The operator learns which device went, and what to do.
    // A pseudo-terminal's number goes to the next program that asks for one: it is
    // never taken again by itself.
    const QString text =
        identity_.isPseudoTerminal()
            ? QStringLiteral("The device %1 was disconnected; a pseudo-terminal is not reopened "
                             "by itself: pick its port again.")
            : QStringLiteral("The device %1 was disconnected; it is reopened when it comes back.");
    const PortError error{kind, text.arg(openPath_)};
    closeDevice();
    if (onFailure_)
        onFailure_(error);
}

bool SerialLink::probeDevice(const QString& path)
{
    return SerialDevice::probe(path);
}

std::optional<PortError> SerialLink::openDevice(const QString& path, qint32 baud,
                                                const DeviceIdentity* required)
{
    if (transport_)
        return std::nullopt;
    auto opened = SerialDevice::open(path, baud, required);
    if (auto* error = std::get_if<PortError>(&opened))
        return *error;
    auto& device = std::get<std::unique_ptr<SerialDevice>>(opened);
    identity_ = device->identity();
    openPath_ = path;
    runOn(std::move(device));
    return std::nullopt;
}

std::optional<PortError> SerialLink::listen(const QString& address)
{
    if (transport_)
        return std::nullopt;
    auto opened = TcpListener::open(address);
    if (auto* error = std::get_if<PortError>(&opened))
        return *error;
    runOn(
        std::make_unique<TcpClientLink>(std::move(std::get<std::unique_ptr<TcpListener>>(opened))));
    return std::nullopt;
}

void SerialLink::runOn(std::unique_ptr<LinkTransport> transport)
{
    transport_ = std::move(transport);
    ++generation_;
    dropBuffers();
    open_.store(true);
}

void SerialLink::acceptClients()
{
    transport_->takeArrivals({
        .makeRoom =
            [this] {
                if (clientHasEnded())
                    dropClient();
                return fd() < 0;
            },
        .taken = [this] { clientTaken(); },
        .refused =
            [this](const QString& peer) {
                if (onClientRefused_)
                    onClientRefused_(peer);
            },
    });
}

void SerialLink::clientTaken()
{
    ++generation_;
    dropBuffers();
}

bool SerialLink::clientHasEnded()
{
    // A client that sent its last bytes and closed just before the next one came: serve
    // those bytes, then its end shows, so that the next client is not refused.
    // A few reads at most: a client that keeps sending is busy, and the loop must get
    // back to the poll and to the posted actions.
    for (int reads = 0; reads < kEndReads; ++reads) {
        char c = 0;
        const ssize_t n = ::recv(fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EINTR;
        if (queued_.load() > kOutputBound || inputSize_ == input_.size() || held_.load())
            return false; // still busy with it
        readDevice(false);
        if (fd() < 0)
            return true;
    }
    return false;
}

void SerialLink::dropClient()
{
    if (fd() < 0)
        return;
    transport_->closePeer();
    ++generation_;
    dropBuffers();
    if (onClientGone_)
        onClientGone_();
}

void SerialLink::dropBuffers()
{
    inputSize_ = 0;
    pending_.clear();
    output_.clear();
    outputStart_ = 0;
    queued_.store(0);
}

void SerialLink::closeDevice()
{
    if (!transport_)
        return;
    // A served client goes as when it leaves; a serial line is given back.
    if (transport_->waitsForPeers())
        dropClient();
    transport_.reset();
    ++generation_;
    open_.store(false);
    dropBuffers();
}

std::optional<PortError> SerialLink::setSpeed(qint32 baud)
{
    if (!transport_)
        return std::nullopt;
    if (refusedSpeed_ != 0 && baud == refusedSpeed_)
        return errnoError(EINVAL);
    return transport_->setSpeed(baud);
}

} // namespace halvex
