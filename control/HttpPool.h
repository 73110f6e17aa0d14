#pragma once

#include "control/BackgroundPriority.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halvex {

// The HTTP server's workers: a fixed number of threads and a bounded queue of accepted
// connections. When the queue is full the accepting thread waits, so further clients
// stay in the kernel's small listen backlog (and beyond it are refused by the kernel):
// however many connections a client opens, the program holds only a bounded number.
class HttpPool final : public httplib::TaskQueue {
public:
    HttpPool(size_t threads, size_t queueLimit) : queueLimit_(queueLimit)
    {
        for (size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~HttpPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [this] { return jobs_.size() < queueLimit_ || waking_; });
        jobs_.push_back(std::move(fn));
        work_.notify_one();
    }
    // Lets a waiting enqueue through: the server is stopping.
    void wake()
    {
        std::lock_guard lock(mutex_);
        waking_ = true;
        space_.notify_all();
    }
    void shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            if (down_)
                return;
            down_ = waking_ = true;
            work_.notify_all();
            space_.notify_all();
        }
        for (std::thread& t : threads_)
            t.join();
    }

private:
    void work()
    {
        runThisThreadInBackground();
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [this] { return !jobs_.empty() || down_; });
                if (jobs_.empty())
                    return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                space_.notify_one();
            }
            fn();
        }
    }

    const size_t queueLimit_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable space_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool waking_ = false;
    bool down_ = false;
};

} // namespace halvex
