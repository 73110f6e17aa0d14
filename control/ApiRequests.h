#pragma once

#include "control/HttpMessage.h"

#include <QByteArray>
#include <QJsonObject>

#include <optional>

namespace halvex {

// The parts of a request the handlers read, each checked; on a refusal, `refusal` holds
// the reply that says why.
std::optional<QJsonObject> jsonBody(const HttpRequest& request, HttpReply& refusal);
std::optional<bool> boolField(const QJsonObject& body, const char* name, HttpReply& refusal);
// A whole number that fits an int.
std::optional<int> intField(const QJsonObject& body, const char* name, HttpReply& refusal);
// Drive numbers are 0..3, from the request's first capture.
std::optional<int> driveNumber(const HttpRequest& request, HttpReply& refusal);
// An image name in its text form (see ImageLibrary::textName), as bytes, checked.
std::optional<QByteArray> imageName(const QString& text, HttpReply& refusal);
// The image name of the request's first capture.
std::optional<QByteArray> pathName(const HttpRequest& request, HttpReply& refusal);

} // namespace halvex
