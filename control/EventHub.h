#pragma once

#include <QByteArray>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace halvex {

// One follower of the event stream: the events waiting for it, bounded. Statistics are
// kept as their newest state only; a follower whose waiting events pass the bound (it
// does not read) is dropped instead of buffered without end.
class EventClient final {
public:
    static constexpr qsizetype kMaxPendingBytes = 256 * 1024;

    void push(const QByteArray& event);
    void setStatistics(const QByteArray& event);
    // Takes every event waiting; empty when there is none.
    QByteArray take();
    bool isDropped() const;
    // Drops the follower (the server stops); its stream ends.
    void close();
    // Called, on the thread that adds an event, when there is something to take (or the
    // follower was dropped); the stream's writer hands it on to its own thread.
    void setWakeup(std::function<void()> wakeup);

private:
    void wake(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::function<void()> wakeup_;
    QByteArray pending_;
    QByteArray statistics_;
    bool dropped_ = false;
};

// The followers of the event stream; events are handed to each of them.
class EventHub final {
public:
    static constexpr size_t kMaxClients = 8;

    // Nullptr when there are kMaxClients followers already.
    std::shared_ptr<EventClient> add();
    void remove(const std::shared_ptr<EventClient>& client);
    void send(const char* name, const QByteArray& json);
    void sendStatistics(const QByteArray& json);
    void closeAll();
    size_t size() const;

    // One event in the stream's form: "event: NAME", "data: JSON", an empty line.
    static QByteArray format(const char* name, const QByteArray& json);

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<EventClient>> clients_;
};

} // namespace halvex
