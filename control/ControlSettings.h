#pragma once

#include "platform/BytePath.h"

#include <QString>

namespace halvex {

class SettingsFile;

// The control API's keys of the settings file, read and never written:
// [Control] Listen= (host:port, [v6]:port, or off), MaxUpload= (bytes), FetchTimeout=
// (seconds a fetch from a link may go without a byte), and
// [Library] Folder= (the image library).
struct ControlSettings {
    static constexpr const char* kDefaultListen = "127.0.0.1:6809";
    static constexpr qint64 kDefaultMaxUpload = qint64(64) << 20;
    static constexpr int kDefaultFetchTimeout = 20;

    bool off = false;
    QString host = QStringLiteral("127.0.0.1"); // without brackets
    int port = 6809;
    qint64 maxUpload = kDefaultMaxUpload;
    int fetchTimeout = kDefaultFetchTimeout;
    BytePath libraryFolder;
    bool listenGiven = false; // Listen= is in the file (else the default, which may walk on)
    QString problem;          // a Listen value that could not be read; the API stays off

    static ControlSettings read(const SettingsFile& file);
    // Parses a Listen value; false when it is not one.
    bool parseListen(const QString& text);
    // host:port as a URL authority ([v6] in brackets).
    QString authority() const;
    bool isLoopback() const;
};

} // namespace halvex
