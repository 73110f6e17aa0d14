#pragma once

#include "control/ApiError.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvex {

class EventClient;

// %XX turned into its byte; with plusIsSpace (a query) '+' into a space.
std::string percentDecode(std::string_view text, bool plusIsSpace = false);

// One request as the handlers see it: the header's facts, the route's captures
// (percent-decoded) and, for small JSON requests, the whole body.
struct HttpRequest {
    std::string method;
    std::string path;  // as sent, before any '?'
    std::string query; // after the '?', as sent
    std::string body;
    std::string remote; // the peer's address
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> captures;

    // The first header of that name (case-insensitive); empty when there is none.
    std::string header(std::string_view name) const;
    // The value of key in the query (percent-decoded); empty when absent.
    std::string queryValue(std::string_view key) const;
    const std::string& capture(size_t i) const { return captures.at(i); }
};

// What a handler answers: a body, a file to stream, or an event stream.
struct HttpReply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int fileFd = -1; // streamed from the descriptor, fileSize bytes; the transport closes it
    qint64 fileSize = 0;
    std::shared_ptr<EventClient> events; // streamed until either end stops
    std::function<void()> onStreamEnd;   // after a stream (file or events) ends

    static HttpReply json(int status, const QJsonObject& object);
    static HttpReply json(int status, const QJsonArray& array);
    static HttpReply error(int status, const QString& text);
    static HttpReply error(const ApiError& error)
    {
        return HttpReply::error(error.status, error.text);
    }
    static HttpReply empty(int status);
};

// Where an upload's body goes, piece by piece as it arrives, on the transport's thread.
class BodySink {
public:
    virtual ~BodySink() = default;
    // False stops the upload: the sink says why in finish.
    virtual bool write(const char* data, size_t size) = 0;
    // After the last piece, on a worker thread; complete is false when the body was cut off.
    virtual HttpReply finish(bool complete) = 0;
};

} // namespace halvex
