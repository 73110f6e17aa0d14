#pragma once

#include <QString>

namespace halvex {

// Why a request or a library operation was refused: the HTTP status it maps to and a
// sentence for the person who asked. The one error type of the library and the API.
struct ApiError {
    int status = 400;
    QString text;
};

} // namespace halvex
