#pragma once

#include <QByteArray>

#include <condition_variable>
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
    // Waits up to waitMs for events and takes them all; empty when none came.
    QByteArray take(int waitMs);
    bool isDropped() const;
    // Ends the wait of take at once (the server stops, or the follower is dropped).
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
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
