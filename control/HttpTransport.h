#pragma once

#include "control/HttpMessage.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace halvex {

// What the transport bounds by itself, before any handler runs.
struct HttpLimits {
    size_t headerBytes = 16 * 1024; // request line and header lines together
    size_t headerLines = 64;
    size_t jsonBody = 64 * 1024; // every body but an upload's
    int requestSeconds = 5;      // a whole request (header and small body) within this
    int idleBodySeconds = 15;    // an upload that sends nothing for this long is cut
    int writeSeconds = 15;       // a reply the client does not take within this
    size_t maxConnections = 256;
    size_t maxPerAddress = 128;
    int workers = 4;
};

// What to do with a request whose header has come, decided on the transport's thread.
struct HttpRoute {
    std::optional<HttpReply> reply; // answer at once (a page, a refusal)
    int delayMs = 0;                // before that answer; the connection closes after it
    enum class Body { None, Json, Upload } body = Body::None;
    std::uint64_t uploadLimit = 0;
    QString tooLarge;                                    // the 413's text for an upload
    std::function<HttpReply(const HttpRequest&)> handle; // on a worker, with the body
    // On a worker before an upload's body is read: where it goes, or a refusal.
    std::function<std::variant<HttpReply, std::unique_ptr<BodySink>>(const HttpRequest&)> upload;
};

// HTTP/1.1 on one thread of its own (Boost.Beast): every connection is read and written
// there, without blocking, so connections that have not sent a whole request hold no
// worker. Such connections are closed when their request takes longer than
// requestSeconds, and are the first to go when a new connection finds the limits of
// connections reached. Only routed requests reach the small pool of workers.
// The listening socket is the address's only owner (no SO_REUSEPORT).
class HttpTransport final {
public:
    using Router = std::function<HttpRoute(HttpRequest&)>;

    HttpTransport(HttpLimits limits, Router router);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Binds and listens (port 0: any free port). On failure: why, and whether the address
    // was in use by another program.
    bool listen(const std::string& host, int port, std::string* error, bool* inUse);
    int port() const;
    // Starts the thread and the workers.
    void start();
    // Answers every new request 503 from now on (the program is stopping).
    void refuseAll();
    // Closes every connection and the listener, and joins the threads.
    void stop();

    // Runs fn on the transport's thread (tests, and handlers' follow-ups).
    void post(std::function<void()> fn);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace halvex
