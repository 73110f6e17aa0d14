#include "headless/OutputWriter.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace halvex {

namespace {

// Whether a write to fd would go through now: false for a pipe whose reader stopped
// reading (full) or went.
bool takesMore(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 &&
           (p.revents & POLLOUT) != 0;
}

} // namespace

// Kept alive by the thread as well: a thread blocked in write(2) at the end outlives the
// writer.
struct OutputWriter::Shared {
    Shared(int fd, std::size_t bound, bool ownsFd) : fd(fd), bound(bound), ownsFd(ownsFd) {}
    ~Shared()
    {
        if (ownsFd)
            ::close(fd);
    }
    const int fd;
    const std::size_t bound;
    const bool ownsFd;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> waiting;
    std::size_t waitingBytes = 0;
    std::size_t dropped = 0;
    bool writing = false;
    bool stopping = false;
    bool broken = false;

    // Whole bytes to the descriptor; false when it fails for good.
    bool writeAll(const QByteArray& bytes) const
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !waiting.empty(); });
            if (waiting.empty())
                return;
            const QByteArray next = std::move(waiting.front());
            waiting.pop_front();
            writing = true;
            lock.unlock();
            const bool ok = !broken && writeAll(next);
            lock.lock();
            writing = false;
            waitingBytes -= std::size_t(next.size());
            if (!ok) {
                broken = true; // a reader that went never comes back
                dropped += std::size_t(next.size());
            }
            changed.notify_all();
        }
    }
};

OutputWriter::OutputWriter(int fd, std::size_t bound, bool ownsFd)
    : shared_(std::make_shared<Shared>(fd, bound, ownsFd))
{
    std::thread([shared = shared_] { shared->run(); }).detach();
}

OutputWriter::~OutputWriter()
{
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
    // A reader that keeps up gets everything; one that stopped reading does not hold up
    // the exit. What counts is whether the descriptor takes more, not how soon the
    // writer's thread runs: on a loaded machine it may wait a while for its turn.
    const auto done = [this] { return shared_->waiting.empty() && !shared_->writing; };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitLimitMs);
    while (!shared_->changed.wait_for(lock, std::chrono::milliseconds(kExitWaitMs), done))
        if (shared_->broken || !takesMore(shared_->fd) || std::chrono::steady_clock::now() > limit)
            return;
}

void OutputWriter::write(const QByteArray& bytes)
{
    std::lock_guard lock(shared_->mutex);
    if (shared_->broken || shared_->waitingBytes + std::size_t(bytes.size()) > shared_->bound) {
        shared_->dropped += std::size_t(bytes.size());
        return;
    }
    shared_->waiting.push_back(bytes);
    shared_->waitingBytes += std::size_t(bytes.size());
    shared_->changed.notify_all();
}

std::size_t OutputWriter::dropped() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->dropped;
}

} // namespace halvex
