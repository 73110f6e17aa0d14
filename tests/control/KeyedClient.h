#pragma once

#include <QHostAddress>
#include <QString>
#include <QTcpServer>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

// What the tests that run the real program share to reach its control API: a free port to
// give it, and a client that sends the key on every request.
namespace halvex::test {

// A loopback port that nothing listens on now.
inline int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A client of the API at the loopback port, sending key as its bearer token, waiting up to
// 10 s for a reply.
inline httplib::Client keyedClient(int port, const QString& key)
{
    httplib::Client c("127.0.0.1", port);
    c.set_bearer_token_auth(key.toStdString());
    c.set_read_timeout(10, 0);
    return c;
}

// Follows the API's event stream from a thread of its own until stopped (or destroyed),
// keeping all it received.
class EventFollower {
public:
    EventFollower(int port, const QString& key) : client_("127.0.0.1", port)
    {
        client_.set_bearer_token_auth(key.toStdString());
        reader_ = std::thread([this] {
            client_.Get("/api/v1/events", [this](const char* data, size_t size) {
                std::lock_guard lock(mutex_);
                stream_.append(data, size);
                return !stop_.load();
            });
        });
    }
    ~EventFollower() { stop(); }
    EventFollower(const EventFollower&) = delete;
    EventFollower& operator=(const EventFollower&) = delete;

    void stop()
    {
        if (!reader_.joinable())
            return;
        stop_ = true;
        client_.stop();
        reader_.join();
    }
    // All received so far.
    std::string stream() const
    {
        std::lock_guard lock(mutex_);
        return stream_;
    }
    // Whether text was received, at or after offset from.
    bool seen(const std::string& text, std::size_t from = 0) const
    {
        std::lock_guard lock(mutex_);
        return stream_.find(text, from) != std::string::npos;
    }

private:
    httplib::Client client_;
    mutable std::mutex mutex_;
    std::string stream_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

} // namespace halvex::test
