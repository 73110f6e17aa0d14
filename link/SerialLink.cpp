#include "link/SerialLink.h"

#include "link/SerialDevice.h"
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
constexpr int kAcceptsPerRound = 16;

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
        if (link_.fd_ < 0)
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
        if (fd_ >= 0) {
            fds[1].fd = fd_;
            if (queued_.load() <= kOutputBound && inputSize_ < input_.size() && !held_.load())
                fds[1].events |= POLLIN;
            if (queued_.load() > 0)
                fds[1].events |= POLLOUT;
        }
        if (acceptPausedUntil_ && std::chrono::steady_clock::now() >= *acceptPausedUntil_)
            acceptPausedUntil_.reset();
        if (listener_ && !acceptPausedUntil_)
            fds[2] = {listener_->fd(), POLLIN, 0};
        if (::poll(fds, 3, pollTimeout()) < 0)
            continue; // EINTR
        if (fds[0].revents & POLLIN)
            runPosted();
        if (generation != generation_)
            continue; // closed or reopened by a posted action
        if (fds[1].fd >= 0) {
            const short got = fds[1].revents;
            if (got & POLLOUT)
                flushOutput();
            if (fd_ >= 0 && (got & POLLIN))
                readDevice((got & POLLHUP) != 0);
            else if (fd_ >= 0 && (got & POLLHUP))
                lost(kHangUp);
            else if (fd_ >= 0 && (got & (POLLERR | POLLNVAL)))
                lost(kindOfErrno(EIO));
        }
        // After the client's last bytes: a client that went makes room for the next.
        if (listener_ && (fds[2].revents & POLLIN))
            acceptClients();
    }
}

void SerialLink::readDevice(bool hungUp)
{
    const std::size_t chunk = queued_.load() > 0 ? kBackedUpReadChunk : kReadChunk;
    const std::size_t room = std::min(chunk, input_.size() - inputSize_);
    const ssize_t n = ::read(fd_, input_.data() + inputSize_, room);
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
    while (inputSize_ > 0 && fd_ >= 0) {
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
        if (fd_ < 0)
            break; // the line or the client went while the replies left: nothing is left
        std::memmove(input_.data(), input_.data() + used, inputSize_ - used);
        inputSize_ -= used;
        if (used < size)
            break;
    }
    if (afterNotifications_)
        afterNotifications_();
}

int SerialLink::pollTimeout() const
{
    if (!acceptPausedUntil_)
        return -1;
    const auto left = *acceptPausedUntil_ - std::chrono::steady_clock::now();
    // Rounded up: waking before the time would only poll again.
    return int(std::max<std::chrono::milliseconds::rep>(
        0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void SerialLink::sendEarly()
{
    // Only straight to a line that takes the bytes now; anything else (a full line, a
    // lost one) is left to the send after the handler, which deals with it.
    if (fd_ < 0 || pending_.empty() || output_.size() != outputStart_)
        return;
    ssize_t n;
    do
        n = writeData(pending_.data(), pending_.size());
    while (n < 0 && errno == EINTR);
    if (n > 0)
        pending_.erase(0, std::size_t(n));
}

void SerialLink::send(const char* data, std::size_t size)
{
    if (size == 0 || fd_ < 0)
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
    if (outputStart_ < output_.size() && fd_ >= 0) {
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

ssize_t SerialLink::writeData(const char* data, std::size_t size)
{
    // A client that has gone gives EPIPE, not the signal that would end the program.
    return listener_ ? ::send(fd_, data, size, MSG_NOSIGNAL) : ::write(fd_, data, size);
}

std::optional<std::size_t> SerialLink::writeNow(const char* data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = writeData(data + sent, size - sent);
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
    if (listener_)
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
    if (fd_ >= 0)
        return std::nullopt;
    auto opened = SerialDevice::open(path, baud, required);
    if (auto* error = std::get_if<PortError>(&opened))
        return *error;
    device_ = std::move(std::get<std::unique_ptr<SerialDevice>>(opened));
    fd_ = device_->fd();
    openPath_ = path;
    identity_ = device_->identity();
    ++generation_;
    inputSize_ = 0;
    open_.store(true);
    return std::nullopt;
}

std::optional<PortError> SerialLink::listen(const QString& address)
{
    if (fd_ >= 0 || listener_)
        return std::nullopt;
    auto opened = TcpListener::open(address);
    if (auto* error = std::get_if<PortError>(&opened))
        return *error;
    listener_ = std::move(std::get<std::unique_ptr<TcpListener>>(opened));
    ++generation_;
    dropBuffers();
    open_.store(true);
    return std::nullopt;
}

void SerialLink::acceptClients()
{
    // A bounded number per round: a crowd of connections must not keep the loop here.
    for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
        auto client = listener_->accept();
        if (!client)
            break;
        if (fd_ >= 0 && clientHasEnded())
            dropClient();
        if (fd_ >= 0) {
            ::close(client->fd);
            if (onClientRefused_)
                onClientRefused_(client->peer);
            continue;
        }
        fd_ = client->fd;
        ++generation_;
        dropBuffers();
    }
    // Out of descriptors the waiting client stays readable and poll would return at once,
    // again and again: the listener rests instead and tries again later.
    const int error = listener_->acceptError();
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
        acceptPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
}

bool SerialLink::clientHasEnded()
{
    // A client that sent its last bytes and closed just before the next one came: serve
    // those bytes, then its end shows, so that the next client is not refused.
    // A few reads at most: a client that keeps sending is busy, and the loop must get
    // back to the poll and to the posted actions.
    for (int reads = 0; reads < kEndReads; ++reads) {
        char c = 0;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EINTR;
        if (queued_.load() > kOutputBound || inputSize_ == input_.size() || held_.load())
            return false; // still busy with it
        readDevice(false);
        if (fd_ < 0)
            return true;
    }
    return false;
}

void SerialLink::dropClient()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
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
    if (listener_) {
        dropClient();
        listener_.reset();
        acceptPausedUntil_.reset();
        ++generation_;
        open_.store(false);
        return;
    }
    if (fd_ < 0)
        return;
    device_.reset(); // gives the device back
    fd_ = -1;
    ++generation_;
    open_.store(false);
    dropBuffers();
}

std::optional<PortError> SerialLink::setSpeed(qint32 baud)
{
    if (!device_)
        return std::nullopt; // a TCP link has no line rate
    if (refusedSpeed_ != 0 && baud == refusedSpeed_)
        return errnoError(EINVAL);
    return device_->setSpeed(baud);
}

} // namespace halvex
