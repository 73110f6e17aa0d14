#pragma once

#include "platform/BytePath.h"

#include <QByteArray>
#include <QString>

namespace halvex {

// The access key of the control API: 128 random bits as 32 hex digits, in a file of its
// own that only the user can read. Never logged, never in the settings file.
struct ControlKey {
    QByteArray key;  // empty when there is none
    QString problem; // why the key file was refused; empty when it was read or made

    // "control-key" in the folder "halvex" beside the settings file.
    static BytePath pathFor(const BytePath& settingsPath);
    // Reads the key file, or makes it (mode 0600, in a folder made 0700) when it is
    // missing. A file that is not a regular file, is not the user's, can be read by group
    // or others, or does not hold a key is refused.
    static ControlKey loadOrCreate(const BytePath& path);
    // Reads only; never makes the file (the command line client).
    static ControlKey load(const BytePath& path);
};

// Compares in a time that does not depend on where the two differ.
bool keysEqual(const QByteArray& a, const QByteArray& b);

} // namespace halvex
