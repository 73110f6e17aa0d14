#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace halvex {

// Runs a screen refresh at the next turn of the event loop, but at most once per
// interval while requests keep coming: a busy link changes what is shown far faster
// than anyone can read it, and drawing is the costly part.
class RefreshThrottle final {
public:
    template <typename Receiver, typename Slot>
    RefreshThrottle(int intervalMs, Receiver* receiver, Slot refresh) : intervalMs_(intervalMs)
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, receiver, refresh);
    }

    void setInterval(int ms) { intervalMs_ = ms; }
    // Asks for a refresh; nothing more while one is already due.
    void request()
    {
        if (timer_.isActive())
            return;
        const qint64 since = last_.isValid() ? last_.elapsed() : intervalMs_;
        timer_.start(int(std::max<qint64>(0, intervalMs_ - since)));
    }
    // The refresh calls this when it runs, also when it runs early.
    void refreshed()
    {
        timer_.stop();
        last_.restart();
    }

private:
    int intervalMs_;
    QTimer timer_;
    QElapsedTimer last_;
};

} // namespace halvex
