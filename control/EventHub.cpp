/*
 * Passes events to a limited number of clients, each with its own buffer that a reader empties
 * with take. EventHub formats an event once and pushes it to its clients, and each client then
 * calls its wakeup function. A client whose buffer would overflow is dropped for good. The hub's
 * lock is held during those wakeups, so a wakeup must not call back into the hub.
 */
#include "control/EventHub.h"

#include <algorithm>

namespace halvex {

void EventClient::wake(std::unique_lock<std::mutex>& lock)
{
    // The caller holds the lock, and it is released before the call so that wakeup can use take or
    // isDropped without a deadlock. The copy is needed because setWakeup may replace the function
    // once the lock is gone.
    const std::function<void()> wakeup = wakeup_;
    lock.unlock();
    if (wakeup)
        wakeup();
}

void EventClient::push(const QByteArray& event)
{
    std::unique_lock lock(mutex_);
    if (dropped_)
        return;
    // An event that just fills the limit is kept. One that passes it discards the whole backlog,
    // and the wakeup lets the reader notice the drop.
    if (pending_.size() + event.size() > kMaxPendingBytes) {
        dropped_ = true;
        pending_.clear();
    } else {
        pending_ += event;
    }
    wake(lock);
}

void EventClient::setStatistics(const QByteArray& event)
{
    std::unique_lock lock(mutex_);
    // A newer figure replaces an unsent one, so a slow reader gets only the latest and statistics
    // never count towards the limit.
    statistics_ = event;
    wake(lock);
}

QByteArray EventClient::take()
{
    std::lock_guard lock(mutex_);
    QByteArray out;
    if (dropped_)
        return out;
    std::swap(out, pending_);
    out += statistics_;
    statistics_.clear();
    return out;
}

bool EventClient::isDropped() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

void EventClient::close()
{
    std::unique_lock lock(mutex_);
    // Closing uses the same flag as an overflow, so take gives nothing more, even if events were
    // waiting.
    dropped_ = true;
    wake(lock);
}

void EventClient::setWakeup(std::function<void()> wakeup)
{
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
}

std::shared_ptr<EventClient> EventHub::add()
{
    std::lock_guard lock(mutex_);
    if (clients_.size() >= kMaxClients)
        return nullptr;
    clients_.push_back(std::make_shared<EventClient>());
    return clients_.back();
}

void EventHub::remove(const std::shared_ptr<EventClient>& client)
{
    std::lock_guard lock(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

void EventHub::send(const char* name, const QByteArray& json)
{
    const QByteArray event = format(name, json);
    std::lock_guard lock(mutex_);
    for (const auto& client : clients_)
        client->push(event);
}

void EventHub::sendStatistics(const QByteArray& json)
{
    const QByteArray event = format("statistics", json);
    std::lock_guard lock(mutex_);
    for (const auto& client : clients_)
        client->setStatistics(event);
}

void EventHub::closeAll()
{
    std::lock_guard lock(mutex_);
    for (const auto& client : clients_)
        client->close();
}

size_t EventHub::size() const
{
    std::lock_guard lock(mutex_);
    return clients_.size();
}

QByteArray EventHub::format(const char* name, const QByteArray& json)
{
    // The blank line ends the event. json must hold no line break, which would end its data field
    // early.
    return QByteArray("event: ") + name + "\ndata: " + json + "\n\n";
}

} // namespace halvex
