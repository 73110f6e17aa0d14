/*
 * Turns the raw parts of a request, its JSON body and first path capture, into checked values. On
 * bad input each function gives an empty optional and fills refusal, so that a handler can send it
 * as it stands; on success refusal is untouched. pathName hands its text on to imageName, so a
 * name from a path passes the same checks as one given directly.
 */
#include "control/ApiRequests.h"

#include "control/ImageLibrary.h"
#include "protocol/Opcodes.h"

#include <QJsonDocument>

#include <climits>
#include <cmath>

namespace halvex {

std::optional<QJsonObject> jsonBody(const HttpRequest& request, HttpReply& refusal)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray(request.body.data(), qsizetype(request.body.size())), &error);
    // A top-level array parses without an error, so isObject is tested as well; an empty body is a
    // parse error.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        refusal = HttpReply::error(400, QStringLiteral("The request body is not a JSON object"));
        return std::nullopt;
    }
    return doc.object();
}

std::optional<bool> boolField(const QJsonObject& body, const char* name, HttpReply& refusal)
{
    // A missing key gives an undefined value, so it is refused like 0, 1 or "true": there is no
    // default.
    const QJsonValue value = body.value(QLatin1String(name));
    if (!value.isBool()) {
        refusal = HttpReply::error(
            400, QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(name)));
        return std::nullopt;
    }
    return value.toBool();
}

std::optional<int> intField(const QJsonObject& body, const char* name, HttpReply& refusal)
{
    const QJsonValue value = body.value(QLatin1String(name));
    // The fallback 0.5 is not whole, so a missing or non-numeric value can never pass for a
    // number. 3.0 gives 3; 3.5 fails the trunc test and 3e9 the range test.
    const double d = value.toDouble(0.5);
    // Range first: a double outside int's range must not be converted at all.
    if (!value.isDouble() || !(d >= double(INT_MIN) && d <= double(INT_MAX)) ||
        d != std::trunc(d)) {
        refusal = HttpReply::error(
            400, QStringLiteral("\"%1\" must be a whole number").arg(QLatin1String(name)));
        return std::nullopt;
    }
    return int(d);
}

std::optional<int> driveNumber(const HttpRequest& request, HttpReply& refusal)
{
    const QString text = QString::fromStdString(request.capture(0));
    bool ok = false;
    const int n = text.toInt(&ok);
    // toInt also fails on empty text and on overflow. The reply repeats at most 16 characters of
    // what was sent.
    if (!ok || n < 0 || n >= kDriveCount) {
        refusal = HttpReply::error(
            400, QStringLiteral("There is no drive %1: drives are 0 to 3").arg(text.left(16)));
        return std::nullopt;
    }
    return n;
}

std::optional<QByteArray> imageName(const QString& text, HttpReply& refusal)
{
    const auto name = ImageLibrary::nameFromText(text);
    if (!name) {
        refusal = HttpReply::error(
            400, QStringLiteral("The image name holds a \"%\" not followed by two hex digits"));
        return std::nullopt;
    }
    if (auto error = ImageLibrary::checkName(*name)) {
        refusal = HttpReply::error(error->status, error->text);
        return std::nullopt;
    }
    return name;
}

std::optional<QByteArray> pathName(const HttpRequest& request, HttpReply& refusal)
{
    // ControlApi::route has percent-decoded this capture once; the name's text form has % escapes
    // of its own, so %2541 in the URL reaches imageName as %41.
    const std::string& raw = request.capture(0);
    return imageName(QString::fromUtf8(raw.data(), qsizetype(raw.size())), refusal);
}

} // namespace halvex
