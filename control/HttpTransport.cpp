/*
 * Serves HTTP/1.1 with one thread for all socket work and a pool of workers for the handlers.
 * Accepted connections pass admit, which bounds their number; a session then goes from readHeader
 * through routing and an optional body to answer, and back to readHeader or to close. Handlers and
 * the start and finish of uploads run on workers, which post their result back to the loop's
 * thread. Files and events are streamed piece by piece after the head. listen must succeed before
 * start, and stop closes sessions, then joins the workers, then ends the loop.
 */
#include "control/HttpTransport.h"

#include "control/BackgroundPriority.h"
#include "control/EventHub.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <unistd.h>

namespace halvex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kFileChunk = 64 * 1024;
// This also sizes chunk_, which file replies read into, so it sets the piece size in both
// directions.
constexpr size_t kUploadChunk = 64 * 1024;
constexpr auto kEventPace = 40ms;     // at most one write of events this often
constexpr auto kEventKeepAlive = 15s; // a comment line this long after the last write

} // namespace

class HttpSession;

// Owned jointly by HttpTransport and the loop's thread. Sessions keep a plain reference to it.
struct HttpTransport::Impl {
    HttpLimits limits;
    Router router;
    // The 1 tells Asio that a single thread runs this loop; handlers posted to it therefore never
    // overlap.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    std::unique_ptr<asio::thread_pool> workers;
    std::thread thread;
    // Atomic because stopping is announced from outside while the loop and the workers read it.
    std::atomic<bool> refusing{false};
    bool started = false;
    // The transport's thread only.
    std::map<HttpSession*, std::weak_ptr<HttpSession>> sessions;

    void accept();
    void admit(tcp::socket socket);
};

// One connection, on the transport's thread only.
class HttpSession final : public std::enable_shared_from_this<HttpSession> {
public:
    // The buffer may grow 4096 bytes past the header limit, so the parser's own limit is met, and
    // answered with 431, before the buffer is full.
    HttpSession(HttpTransport::Impl& owner, tcp::socket socket)
        : owner_(owner), stream_(std::move(socket)), buffer_(owner.limits.headerBytes + 4096),
          timer_(stream_.get_executor())
    {
        // The peer may already be gone; the error code keeps that from throwing, and the address
        // is then empty.
        beast::error_code ec;
        const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
        address_ = ec ? std::string() : peer.address().to_string();
        // Small writes such as single events go out at once instead of waiting to be joined with
        // later ones.
        stream_.socket().set_option(tcp::no_delay(true), ec);
    }

    const std::string& address() const { return address_; }
    bool waitingForRequest() const { return waiting_; }
    std::chrono::steady_clock::time_point since() const { return since_; }

    void start() { readHeader(); }

    // May be called more than once; only the first call acts. closed_ is set first because
    // cancelled operations still run their handlers, which test it. The session is erased from the
    // owner's map here, so no caller may be iterating that map.
    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        owner_.sessions.erase(this);
        timer_.cancel();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
        endStream();
    }

private:
    void readHeader()
    {
        // Marks the session as one admit may close to make room; since_ restarts with each
        // request, so the wait is counted from the last reply and not from the connect.
        waiting_ = true;
        since_ = std::chrono::steady_clock::now();
        // A parser handles one message, so each request gets a new one. buffer_ is kept: it may
        // already hold the start of the next request.
        header_.emplace();
        header_->header_limit(std::uint32_t(owner_.limits.headerBytes));
        // The body's bound is the route's, set once the header is in (not the library's
        // default of 1 MiB, which would refuse large uploads at their header).
        header_->body_limit(boost::none);
        // A request's whole header (and small body) must come within the limit: a slow
        // line is closed as an idle one, whatever it sends meanwhile.
        stream_.expires_after(std::chrono::seconds(owner_.limits.requestSeconds));
        // The pending handler's shared pointer is what keeps the session alive; the owner's map
        // holds only weak ones.
        http::async_read_header(
            stream_, buffer_, *header_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec)
    {
        if (closed_)
            return;
        if (ec) {
            // After a header that was not read to its end the next request's start is unknown, so
            // the connection cannot be kept.
            if (ec == http::error::header_limit)
                return answer(
                    HttpReply::error(431, QStringLiteral("The request header is too large")),
                    false);
            // The peer left, was too slow or was closed here: there is no request to answer.
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == asio::error::operation_aborted || ec == asio::error::eof ||
                ec == asio::error::connection_reset)
                return close();
            return answer(HttpReply::error(400, QStringLiteral("The request cannot be read")),
                          false);
        }
        // A whole header has arrived, so from here admit no longer picks this session to make
        // room.
        waiting_ = false;
        const auto& message = header_->get();
        request_ = HttpRequest();
        request_.method = std::string(message.method_string());
        const std::string target(message.target());
        // Split at the first '?' only: "/a?x=1?y" gives the path "/a" and the query "x=1?y".
        const size_t question = target.find('?');
        request_.path = target.substr(0, question);
        request_.query =
            question == std::string::npos ? std::string() : target.substr(question + 1);
        request_.remote = address_;
        for (const auto& field : message) {
            // Tested before adding: with a limit of 100 the hundredth line is still taken and the
            // next one refused.
            if (request_.headers.size() >= owner_.limits.headerLines)
                return answer(
                    HttpReply::error(431, QStringLiteral("The request has too many header lines")),
                    false);
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        keepAlive_ = message.keep_alive();
        if (owner_.refusing)
            return answer(HttpReply::error(503, QStringLiteral("The server is stopping")), false);
        // The router runs on the loop's thread, so while it works no other connection is served.
        route_ = owner_.router(request_);
        if (route_.reply) {
            // The connection can be kept only if no body is outstanding, since its bytes would be
            // read as the next request. bodyPending is evaluated before answer discards the
            // parser.
            if (route_.delayMs <= 0)
                return answer(std::move(*route_.reply), !bodyPending());
            // A refused key waits here, holding no worker, and the connection then closes.
            timer_.expires_after(std::chrono::milliseconds(route_.delayMs));
            timer_.async_wait([self = shared_from_this()](beast::error_code wait) {
                // The session can be closed after the timer has fired but before this runs, so the
                // error code alone is not enough.
                if (!wait && !self->closed_)
                    self->answer(std::move(*self->route_.reply), false);
            });
            return;
        }
        // Absent for a chunked body; then the body_limit set on the later parser is what bounds
        // it.
        const auto length = header_->content_length();
        if (route_.body == HttpRoute::Body::Upload) {
            if (length && *length > route_.uploadLimit)
                return answer(HttpReply::error(413, route_.tooLarge), false);
            return beginUpload();
        }
        if (length && *length > owner_.limits.jsonBody)
            return answer(HttpReply::error(413, QStringLiteral("The request body is too large")),
                          false);
        // The handler gets copies of the route and request, so a worker does not depend on the
        // session's members.
        if (header_->is_done()) { // no body
            header_.reset();
            return work([route = route_, request = request_] { return route.handle(request); });
        }
        // Moving the parser to a string body keeps the header already parsed and continues with
        // the body, whose first bytes may be in buffer_.
        small_.emplace(std::move(*header_));
        small_->body_limit(owner_.limits.jsonBody);
        http::async_read(
            stream_, buffer_, *small_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->onSmallBody(ec); });
    }

    // A body the header announces that has not been read.
    bool bodyPending() const { return header_ && !header_->is_done(); }

    void onSmallBody(beast::error_code ec)
    {
        if (closed_)
            return;
        if (ec == http::error::body_limit)
            return answer(HttpReply::error(413, QStringLiteral("The request body is too large")),
                          false);
        // This includes running out of time: the deadline set in readHeader still covers the small
        // body.
        if (ec)
            return close();
        request_.body = std::move(small_->get().body());
        small_.reset();
        work([route = route_, request = request_] { return route.handle(request); });
    }

    // Runs fn on a worker; its reply is written back here.
    void work(std::function<HttpReply()> fn)
    {
        // The request has arrived, so its deadline ends; a handler may take as long as it needs.
        stream_.expires_never();
        asio::post(*owner_.workers, [self = shared_from_this(), fn = std::move(fn)] {
            // Tested when the job starts, not when it is queued, so work still waiting at a stop
            // is answered with 503 without running fn.
            HttpReply reply = self->owner_.refusing
                                  ? HttpReply::error(503, QStringLiteral("The server is stopping"))
                                  : fn();
            asio::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
                // The client left while the handler ran. The reply will never reach sendFile or
                // sendEvents, so its descriptor is closed and its end callback run here, or both
                // would be lost.
                if (self->closed_) {
                    if (reply.fileFd >= 0)
                        ::close(reply.fileFd);
                    if (reply.onStreamEnd)
                        reply.onStreamEnd();
                    return;
                }
                self->answer(std::move(reply), self->keepAlive_);
            });
        });
    }

    // --- uploads ----------------------------------------------------------------------

    void beginUpload()
    {
        // The route's upload function decides on a worker whether to take the body, and no body is
        // read before it agrees.
        stream_.expires_never();
        asio::post(*owner_.workers, [self = shared_from_this()] {
            // Reads the members directly, which works because the session starts no read while
            // this runs, so nothing changes them.
            auto begun = self->route_.upload(self->request_);
            asio::post(self->stream_.get_executor(), [self, begun = std::move(begun)]() mutable {
                if (self->closed_)
                    return;
                // The body is still unread, so the connection closes after the refusal.
                if (auto* refusal = std::get_if<HttpReply>(&begun))
                    return self->answer(std::move(*refusal), false);
                self->sink_ = std::move(std::get<std::unique_ptr<BodySink>>(begun));
                // The body goes on in a parser that fills a buffer given to it piece by piece, so
                // the whole upload is never held here.
                self->upload_.emplace(std::move(*self->header_));
                self->upload_->body_limit(self->route_.uploadLimit);
                self->readUpload();
            });
        });
    }

    void readUpload()
    {
        // Also true at once for an empty body: the sink is then finished as complete without a
        // single write.
        if (upload_->is_done())
            return finishUpload(true);
        // The parser writes into chunk_ and lowers size to the room left over, so both must be set
        // again before each read.
        upload_->get().body().data = chunk_.data();
        upload_->get().body().size = chunk_.size();
        // Renewed for each piece: it bounds the silence between pieces, not the length of the
        // whole upload.
        stream_.expires_after(std::chrono::seconds(owner_.limits.idleBodySeconds));
        http::async_read_some(
            stream_, buffer_, *upload_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->onUpload(ec); });
    }

    void onUpload(beast::error_code ec)
    {
        if (closed_)
            return;
        // Means only that chunk_ is full, the normal case within a large body.
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec == http::error::body_limit) {
            sink_.reset(); // nothing of it is kept
            return answer(HttpReply::error(413, route_.tooLarge), false);
        }
        // With 5536 of the 65536 bytes left over, 60000 have arrived. They are handed on before
        // the errors below are looked at, so data that came with the end is not lost.
        const size_t got = chunk_.size() - upload_->get().body().size;
        if (got > 0 && !sink_->write(chunk_.data(), got))
            return finishUpload(false, false);
        if (ec) {
            // The body was cut off, and the sink gets the chance to say so. After any other error
            // the sink is dropped without finish and the connection closed.
            if (ec == beast::error::timeout || ec == http::error::partial_message ||
                ec == asio::error::eof || ec == http::error::end_of_stream)
                return finishUpload(false, false);
            sink_.reset();
            return close();
        }
        readUpload();
    }

    void finishUpload(bool complete, bool keep = true)
    {
        stream_.expires_never();
        // Can only turn keeping off: after an incomplete upload the rest of the body may still be
        // on the line.
        keepAlive_ = keepAlive_ && keep;
        // The job is stored in a std::function, which must be copyable, so the unique pointer
        // becomes a shared one. If the server is stopping the job is not run, and the sink is
        // destroyed without finish.
        std::shared_ptr<BodySink> sink(std::move(sink_));
        upload_.reset();
        work([sink, complete]() mutable {
            HttpReply reply = sink->finish(complete);
            sink.reset(); // what was not kept is gone before the client hears of it
            return reply;
        });
    }

    // --- replies ----------------------------------------------------------------------

    template <class Message> void addHeaders(Message& message, const HttpReply& reply)
    {
        // Every reply: the page runs only its own scripts, is never framed, its types are
        // not guessed, and no address leaves it in a Referer.
        message.set("Content-Security-Policy",
                    "default-src 'none'; script-src 'self'; style-src 'self'; "
                    "img-src 'self' data: blob:; connect-src 'self'; base-uri 'none'; "
                    "form-action 'none'; frame-ancestors 'none'");
        message.set("X-Content-Type-Options", "nosniff");
        message.set("Referrer-Policy", "no-referrer");
        message.set(http::field::cache_control, "no-store");
        if (!reply.contentType.empty())
            message.set(http::field::content_type, reply.contentType);
        // set replaces a field of the same name, so a handler's own headers win over the defaults
        // above.
        for (const auto& [name, value] : reply.headers)
            message.set(name, value);
    }

    // The one way out for replies: a descriptor takes precedence over events, and events over a
    // plain body. With keep false the connection closes after the write.
    void answer(HttpReply reply, bool keep)
    {
        header_.reset();
        if (reply.fileFd >= 0)
            return sendFile(std::move(reply), keep);
        if (reply.events)
            return sendEvents(std::move(reply));
        // Shared with the completion handler, because the message must live until the asynchronous
        // write is done.
        auto message =
            std::make_shared<http::response<http::string_body>>(http::status(reply.status), 11);
        addHeaders(*message, reply);
        message->body() = std::move(reply.body);
        message->keep_alive(keep);
        // Works out Content-Length, so it must come after the body has been set.
        message->prepare_payload();
        stream_.expires_after(std::chrono::seconds(owner_.limits.writeSeconds));
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message, keep](beast::error_code ec, size_t) {
                              if (ec || !keep)
                                  return self->close();
                              self->readHeader();
                          });
    }

    // Writes a streamed reply's head (a length, or none: the body ends with the
    // connection), then calls next.
    void writeHead(const HttpReply& reply, std::optional<qint64> length, bool keep,
                   std::function<void()> next)
    {
        // The serializer refers to head, and both must outlive the write, so the handler holds
        // them.
        auto head =
            std::make_shared<http::response<http::empty_body>>(http::status(reply.status), 11);
        addHeaders(*head, reply);
        if (length)
            head->content_length(std::uint64_t(*length));
        head->keep_alive(keep);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
        stream_.expires_after(std::chrono::seconds(owner_.limits.writeSeconds));
        http::async_write_header(stream_, *serializer,
                                 [self = shared_from_this(), head, serializer,
                                  next = std::move(next)](beast::error_code ec, size_t) {
                                     if (ec)
                                         return self->close();
                                     next();
                                 });
    }

    void sendFile(HttpReply reply, bool keep)
    {
        // Descriptor and callback move into the session before anything is written, so that close
        // releases them whichever write fails.
        streamEnd_ = std::move(reply.onStreamEnd);
        fileFd_ = reply.fileFd;
        fileLeft_ = reply.fileSize;
        fileOffset_ = 0;
        // Capturing this is enough here: writeHead's handler holds the session while it calls
        // next.
        writeHead(reply, reply.fileSize, keep, [this, keep] { sendFilePiece(keep); });
    }

    void sendFilePiece(bool keep)
    {
        // An empty file gets here straight after its head. The stream is ended before the next
        // request is read, so its callback has run by then.
        if (fileLeft_ <= 0) {
            endStream();
            return keep ? readHeader() : close();
        }
        // pread uses its own offset, so the descriptor's position does not matter. A file of
        // 150000 bytes goes out as 65536, 65536 and 18928.
        const ssize_t n =
            ::pread(fileFd_, chunk_.data(),
                    size_t(std::min<qint64>(fileLeft_, qint64(chunk_.size()))), off_t(fileOffset_));
        if (n <= 0)
            return close(); // the file shrank: the client sees a short body
        fileOffset_ += n;
        fileLeft_ -= n;
        stream_.expires_after(std::chrono::seconds(owner_.limits.writeSeconds));
        // The next piece is read only after this write is done, as both use chunk_.
        asio::async_write(stream_, asio::buffer(chunk_.data(), size_t(n)),
                          [self = shared_from_this(), keep](beast::error_code ec, size_t) {
                              if (ec)
                                  return self->close();
                              self->sendFilePiece(keep);
                          });
    }

    void sendEvents(HttpReply reply)
    {
        events_ = reply.events;
        streamEnd_ = std::move(reply.onStreamEnd);
        // No length: the stream ends with the connection.
        writeHead(reply, std::nullopt, false, [this] {
            // Quiet spells between events may be long; only the writes themselves get a deadline.
            stream_.expires_never();
            watchPeer();
            // A strong pointer would make a ring: the session holds events_, which holds the
            // wakeup, which would hold the session.
            std::weak_ptr<HttpSession> weak = shared_from_this();
            auto executor = stream_.get_executor();
            // The wakeup is called on whichever thread adds an event, so it only posts to the loop
            // and touches nothing of the session itself.
            events_->setWakeup([weak, executor] {
                asio::post(executor, [weak] {
                    if (auto s = weak.lock())
                        s->pumpEvents();
                });
            });
            // Picks up events that were queued before the wakeup was set.
            pumpEvents();
        });
    }

    // A follower that goes away is seen at once, not at the next write.
    void watchPeer()
    {
        // Reads from the socket itself and not through stream_, so the deadlines set for event
        // writes do not apply to this read.
        stream_.socket().async_read_some(asio::buffer(peerByte_),
                                         [self = shared_from_this()](beast::error_code ec, size_t) {
                                             if (ec)
                                                 return self->close();
                                             self->watchPeer(); // anything it sends is ignored
                                         });
    }

    void pumpEvents()
    {
        // An event that comes during a write or the pause is not lost: it stays in the EventClient
        // until the pause ends and pumps again.
        if (closed_ || !events_ || writing_ || pacing_)
            return;
        if (events_->isDropped())
            return close();
        QByteArray out = events_->take();
        if (out.isEmpty()) {
            // Nothing now: a comment line later shows whether the follower is still there.
            timer_.expires_after(kEventKeepAlive);
            // Setting the timer anew cancels the earlier wait, so repeated empty pumps leave one
            // keep-alive pending.
            timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (ec || self->closed_ || self->writing_)
                    return;
                self->writeEvents(QByteArrayLiteral(": still here\n\n"));
            });
            return;
        }
        writeEvents(std::move(out));
    }

    void writeEvents(QByteArray out)
    {
        // Ends a pending keep-alive wait, since this write already shows the line is alive.
        timer_.cancel();
        writing_ = true;
        auto data = std::make_shared<QByteArray>(std::move(out));
        stream_.expires_after(std::chrono::seconds(owner_.limits.writeSeconds));
        asio::async_write(stream_, asio::buffer(data->constData(), size_t(data->size())),
                          [self = shared_from_this(), data](beast::error_code ec, size_t) {
                              self->writing_ = false;
                              if (ec)
                                  return self->close();
                              self->stream_.expires_never();
                              self->pacing_ = true;
                              // With 40 ms after each write there are at most 25 a second;
                              // statistics arriving in between collapse into their newest state.
                              self->timer_.expires_after(kEventPace);
                              // The error code is ignored: after a close pumpEvents returns at
                              // once because closed_ is set.
                              self->timer_.async_wait([self](beast::error_code) {
                                  self->pacing_ = false;
                                  self->pumpEvents();
                              });
                          });
    }

    // Releases whatever a streamed reply holds. Each item is cleared as it is released, so a
    // second call, from close after sendFilePiece for instance, does nothing.
    void endStream()
    {
        if (fileFd_ >= 0) {
            ::close(fileFd_);
            fileFd_ = -1;
        }
        if (events_) {
            events_->setWakeup(nullptr);
            events_.reset();
        }
        // Moved out and cleared before the call, so the callback runs once even if it leads back
        // here.
        if (auto end = std::move(streamEnd_)) {
            streamEnd_ = nullptr;
            end();
        }
    }

    HttpTransport::Impl& owner_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    asio::steady_timer timer_;
    std::string address_;
    bool waiting_ = true;
    bool closed_ = false;
    bool keepAlive_ = true;
    std::chrono::steady_clock::time_point since_;
    // The three parsers serve one request in turn: the header first, then its state moves to
    // small_ or upload_ if there is a body.
    std::optional<http::request_parser<http::empty_body>> header_;
    std::optional<http::request_parser<http::string_body>> small_;
    std::optional<http::request_parser<http::buffer_body>> upload_;
    std::unique_ptr<BodySink> sink_;
    HttpRequest request_;
    HttpRoute route_;
    // Shared by uploads and file replies, which never overlap in one session.
    std::array<char, kUploadChunk> chunk_{};
    int fileFd_ = -1;
    qint64 fileOffset_ = 0, fileLeft_ = 0;
    std::shared_ptr<EventClient> events_;
    std::function<void()> streamEnd_;
    bool writing_ = false, pacing_ = false;
    std::array<char, 256> peerByte_{};
};

void HttpTransport::Impl::accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // The acceptor was closed by stop, so the chain of accepts ends here.
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors, say: rest a moment instead of spinning.
            acceptRetry.expires_after(100ms);
            acceptRetry.async_wait([this](beast::error_code wait) {
                if (!wait)
                    accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

void HttpTransport::Impl::admit(tcp::socket socket)
{
    beast::error_code ec;
    // A peer that has already gone has no address to count; the socket closes as it goes out of
    // scope.
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec)
        return;
    const std::string address = peer.address().to_string();
    size_t fromAddress = 0;
    for (const auto& [raw, weak] : sessions)
        if (raw->address() == address)
            ++fromAddress;
    // At a limit, the connection that has waited longest without a whole request makes
    // room (from the same address when that address is at its limit); a new client
    // with a request ready is never kept out by idle ones.
    const bool perAddressFull = fromAddress >= limits.maxPerAddress;
    // With a limit of 8, the ninth connection from one address can displace only a waiting one
    // from that same address. If only the total is reached, the longest-waiting session of any
    // address is chosen.
    if (perAddressFull || sessions.size() >= limits.maxConnections) {
        HttpSession* oldest = nullptr;
        for (const auto& [raw, weak] : sessions)
            if (raw->waitingForRequest() && (!perAddressFull || raw->address() == address) &&
                (!oldest || raw->since() < oldest->since()))
                oldest = raw;
        // Each candidate is busy with a request, so the new connection is closed without a reply.
        if (!oldest) {
            socket.close(ec);
            return;
        }
        // close erases the entry from sessions, which is why it is called after the search loop
        // and not inside it.
        if (auto victim = sessions[oldest].lock())
            victim->close();
    }
    auto session = std::make_shared<HttpSession>(*this, std::move(socket));
    sessions[session.get()] = session;
    // Starts the first read, whose handler then keeps the session alive once the local pointer is
    // gone.
    session->start();
}

HttpTransport::HttpTransport(HttpLimits limits, Router router) : d(std::make_shared<Impl>())
{
    d->limits = limits;
    d->router = std::move(router);
}

HttpTransport::~HttpTransport()
{
    stop();
}

bool HttpTransport::listen(const std::string& host, int port, std::string* error, bool* inUse)
{
    beast::error_code ec;
    // Takes only literal addresses; a host name such as "localhost" fails here, and inUse is then
    // left untouched.
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) {
        *error = "it is not an IP address";
        return false;
    }
    // Port 0 lets the system choose; port() reports the one it took.
    const tcp::endpoint endpoint(address, std::uint16_t(port));
    d->acceptor.open(endpoint.protocol(), ec);
    if (!ec) // lets a restart listen while old connections linger; never shares the port
        d->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        d->acceptor.bind(endpoint, ec);
    if (!ec)
        d->acceptor.listen(64, ec);
    // Whichever step failed first left its error in ec. The acceptor is closed so that listen can
    // be tried again, with another port for example.
    if (ec) {
        *inUse = ec == asio::error::address_in_use;
        *error = ec.message();
        beast::error_code ignored;
        d->acceptor.close(ignored);
        return false;
    }
    return true;
}

int HttpTransport::port() const
{
    beast::error_code ec;
    const tcp::endpoint local = d->acceptor.local_endpoint(ec);
    return ec ? 0 : local.port();
}

void HttpTransport::start()
{
    d->workers = std::make_unique<asio::thread_pool>(size_t(d->limits.workers));
    for (int i = 0; i < d->limits.workers; ++i)
        asio::post(*d->workers, [] { runThisThreadInBackground(); });
    // Queued before the thread exists: nothing else touches the acceptor yet, and run finds work
    // waiting instead of returning at once.
    d->accept();
    d->started = true;
    d->thread = std::thread([impl = d] {
        runThisThreadInBackground();
        impl->io.run();
    });
}

void HttpTransport::refuseAll()
{
    // Connections stay open; requests and queued jobs from now on are answered with 503.
    d->refusing = true;
}

void HttpTransport::post(std::function<void()> fn)
{
    // fn runs on the loop's thread, so it must be quick, as all connections wait for it.
    asio::post(d->io, std::move(fn));
}

void HttpTransport::stop()
{
    // Makes a second stop, or the destructor's after an explicit one, do nothing. It must not be
    // called on the loop's thread, which it waits for and joins.
    if (!d->started)
        return;
    d->started = false;
    d->refusing = true;
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    // The acceptor and sessions belong to the loop's thread, so they are closed there.
    asio::post(d->io, [impl = d.get(), closed] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        impl->acceptRetry.cancel();
        // Gathered first because each close erases from the map being walked.
        std::vector<std::shared_ptr<HttpSession>> all;
        for (const auto& [raw, weak] : impl->sessions)
            if (auto s = weak.lock())
                all.push_back(s);
        for (auto& s : all)
            s->close();
        closed->set_value();
    });
    // The wait is bounded, so a loop that is busy cannot hold up the stop at this point for
    // longer.
    done.wait_for(3s);
    // Workers finish what they run (a stopping server answers them at once); what they
    // post back is dropped with the loop.
    d->workers->join();
    // Only after the workers are joined, so that nothing new is posted while the loop ends.
    d->io.stop();
    if (d->thread.joinable())
        d->thread.join();
}

} // namespace halvex
