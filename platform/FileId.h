#pragma once

#include <optional>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace halvex {

// Which file a descriptor or a name ends at: device and inode, the same for every link
// and every path that reaches the file.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;

    static FileId of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }
    // The file open on fd; nullopt when fd is not open.
    static std::optional<FileId> ofDescriptor(int fd)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return std::nullopt;
        return of(st);
    }
    bool operator==(const FileId&) const = default;
};

// The file each drive holds open, by drive number; nullopt for an empty drive.
using MountedFiles = std::vector<std::optional<FileId>>;

} // namespace halvex
