#pragma once

#include <QString>

namespace halvex::test {

// While it lives, the calling thread (and the threads it starts meanwhile) obeys file
// permissions even as root: the capabilities that override them are dropped from its
// effective set and raised again at the end. So a mode 0444 file really refuses to open
// for writing, as it does for any other user.
class FilePermissionsEnforced {
public:
    FilePermissionsEnforced();
    ~FilePermissionsEnforced();
    FilePermissionsEnforced(const FilePermissionsEnforced&) = delete;
    FilePermissionsEnforced& operator=(const FilePermissionsEnforced&) = delete;

    // Whether a file of that path now refuses to open for writing.
    static bool refusesWriting(const QString& path);

private:
    bool dropped_ = false;
};

} // namespace halvex::test
