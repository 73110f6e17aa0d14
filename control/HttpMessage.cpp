#include "control/HttpMessage.h"

#include <QJsonDocument>

#include <strings.h>

namespace halvex {

namespace {

constexpr const char* kJson = "application/json";

std::string compact(const QJsonDocument& doc)
{
    return doc.toJson(QJsonDocument::Compact).toStdString();
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += plusIsSpace && c == '+' ? ' ' : c;
    }
    return out;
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
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const std::string_view part(query.data() + at, end - at);
        const size_t equals = part.find('=');
        if (percentDecode(part.substr(0, equals), true) == key)
            return equals == std::string_view::npos ? std::string()
                                                    : percentDecode(part.substr(equals + 1), true);
        at = end + 1;
    }
    return {};
}

HttpReply HttpReply::json(int status, const QJsonObject& object)
{
    HttpReply reply;
    reply.status = status;
    reply.contentType = kJson;
    reply.body = compact(QJsonDocument(object));
    return reply;
}

HttpReply HttpReply::json(int status, const QJsonArray& array)
{
    HttpReply reply;
    reply.status = status;
    reply.contentType = kJson;
    reply.body = compact(QJsonDocument(array));
    return reply;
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
