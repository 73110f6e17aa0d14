#pragma once

#include "platform/BytePath.h"

#include <QString>

#include <sys/types.h>

namespace halvex {

// Keeps a second server off one settings file: a lock on "<file>.lock" beside it (the
// file itself is replaced at every write, so it cannot carry the lock), holding the
// process id of the server. The system lets the lock go when the process ends, however
// it ends.
class SettingsLock final {
public:
    // Tries to take the lock for the settings file at path (symbolic links resolved, so
    // two names of one file share the lock).
    explicit SettingsLock(const BytePath& settingsPath);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

    // False only when another process holds the lock. A lock file that cannot be made
    // (a folder this user may not write) does not keep the program from running.
    bool acquired() const { return holder_ == 0; }
    // The process that serves the file (-1 when it could not be read) while not acquired.
    pid_t holder() const { return holder_; }
    // The sentence for the operator when the lock is held by another process.
    QString inUseText() const;

    static BytePath lockPathFor(const BytePath& settingsPath);

    // The control API's line in the lock file of the settings file this process serves:
    // its base address ("http://127.0.0.1:6809") or why there is none ("off: ..."). The
    // command line client reads it to reach the program that serves its settings file.
    static void publishControl(const BytePath& settingsPath, const QString& line);
    struct Served {
        bool served = false; // a live process holds the lock
        pid_t pid = -1;
        QString control; // the published line; empty when none was published
    };
    static Served served(const BytePath& settingsPath);

private:
    BytePath settingsPath_;
    int fd_ = -1;
    pid_t holder_ = 0;
};

} // namespace halvex
