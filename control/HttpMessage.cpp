/*
 * Builds the replies handlers send and reads values out of a request's headers and query. The json
 * overloads and error end in one helper that writes compact JSON with its content type. Query
 * parts are split first and decoded afterwards, so an encoded '&' or '=' stays inside its value.
 */
#include "control/HttpMessage.h"

#include <QJsonDocument>

#include <strings.h>

namespace halvex {

namespace {

constexpr const char* kJson = "application/json";

HttpReply jsonReply(int status, const QJsonDocument& doc)
{
    HttpReply reply;
    reply.status = status;
    reply.contentType = kJson;
    reply.body = doc.toJson(QJsonDocument::Compact).toStdString();
    return reply;
}

} // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace)
{
    QByteArray bytes(text.data(), qsizetype(text.size()));
    // Done before the percent decoding, so that an encoded plus, %2B, comes out as '+' and not as
    // a space.
    if (plusIsSpace)
        bytes.replace('+', ' ');
    return QByteArray::fromPercentEncoding(bytes).toStdString();
}

std::string HttpRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
            return value;
    return {};
}

std::string HttpRequest::queryValue(std::string_view key) const
{
    size_t at = 0;
    // The last part ends at query.size(), which moves at one past it and stops the loop.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const std::string_view part(query.data() + at, end - at);
        const size_t equals = part.find('=');
        // In "type=ml&ascii" the part "ascii" has no '=': the whole part is the key and its value
        // is empty. The first match wins.
        if (percentDecode(part.substr(0, equals), true) == key)
            return equals == std::string_view::npos ? std::string()
                                                    : percentDecode(part.substr(equals + 1), true);
        at = end + 1;
    }
    return {};
}

HttpReply HttpReply::json(int status, const QJsonObject& object)
{
    return jsonReply(status, QJsonDocument(object));
}

HttpReply HttpReply::json(int status, const QJsonArray& array)
{
    return jsonReply(status, QJsonDocument(array));
}

HttpReply HttpReply::error(int status, const QString& text)
{
    return json(status, QJsonObject{{QStringLiteral("error"), text}});
}

HttpReply HttpReply::empty(int status)
{
    HttpReply reply;
    reply.status = status;
    return reply;
}

} // namespace halvex
