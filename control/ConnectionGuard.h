#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace halvex {

// Watches the HTTP server's connections from outside the library, which bounds a line
// but not how many header lines a request may have. A connection that is not inside a
// handler and has sent more than kMaxRequestBytes since its last request was answered
// (headers without end), or has spent more than kRequestSeconds on one request's
// headers, is shut down. Connections are found as the process's sockets whose local end
// is the listening address.
class ConnectionGuard final {
public:
    static constexpr long long kMaxRequestBytes = 64 * 1024;
    static constexpr int kRequestSeconds = 10;
    static constexpr int kIntervalMs = 50;

    ConnectionGuard() = default;
    ~ConnectionGuard() { stop(); }
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    void start(int port);
    void stop();
    // A request of the peer (address and port as the library gives them) is being
    // handled, or has been.
    void enter(const std::string& address, int port);
    void leave(const std::string& address, int port);

private:
    struct Connection {
        long long baseline = 0; // bytes received when the last request ended
        long long since = 0;    // when the connection was seen, or its last request ended (ms)
        bool active = false;
        bool seen = false;
    };
    void run();
    void scan();

    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Connection> connections_; // by peer "address port"
};

} // namespace halvex
