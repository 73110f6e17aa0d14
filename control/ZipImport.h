#pragma once

#include "control/ApiError.h"
#include "control/ImageLibrary.h"
#include "platform/BytePath.h"

#include <QByteArray>
#include <QList>

#include <memory>
#include <optional>
#include <vector>

namespace halvex {

// Disk images out of a zip archive and into the library. Archives come from anywhere, so
// each one is treated as hostile: a member's name is cut to its last component and must
// pass the library's name rules; symbolic links and encrypted members refuse the archive;
// at most kMaxMembers members are looked at; the bytes unpacked are counted as they are
// read and the unpacking stops past the limit. Every image is unpacked to a hidden upload
// before any is moved into place, so a refusal leaves nothing behind.
class ZipImport final {
public:
    static constexpr qint64 kMaxMembers = 256;

    struct Image {
        QByteArray name; // the member's last component
        qint64 size = 0;
        std::unique_ptr<ImageLibrary::Upload> upload;
    };

    // A zip file starts with a local file header.
    static bool hasZipMagic(const char* data, size_t size);
    // The name of a file that should be read as an archive.
    static bool isZipName(const QByteArray& name);
    // The library names of the images in the archive at path, without unpacking anything;
    // an error when the archive would be refused for its names or members.
    static std::optional<ApiError> listImages(const BytePath& path, QList<QByteArray>* names);

    // Unpacks every image of the archive read from fd (borrowed) into uploads of the
    // library; at most maxBytes unpacked in all. images is empty after a refusal.
    static std::optional<ApiError> unpack(int fd, const ImageLibrary& library, qint64 maxBytes,
                                          std::vector<Image>* images);
    // Moves the unpacked images into place. An image whose name the library holds with the
    // same bytes is left as it is; another with that name is refused unless replace. Names
    // are checked before any is moved, and those moved are taken back when a later one is
    // refused. To be called on the thread that inserts disks, as Upload::commit.
    static std::optional<ApiError> commit(std::vector<Image>& images, const ImageLibrary& library,
                                          bool replace, const MountedFiles& mounted);
};

} // namespace halvex
