#pragma once

#include "control/ApiError.h"
#include "drives/formats/DiskBasicEditor.h"
#include "drives/formats/DiskFileEdit.h"
#include "drives/formats/DiskFileRead.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

namespace halvex {

class ControlApi;

// The file named path (a Disk BASIC name or an OS-9 path) read out of the image open on
// fd; never writes. nullopt with *read filled, or why the image cannot be read at all
// (a header whose sectors are not 256 bytes, a file that is not an image).
std::optional<ApiError> readImageFile(int fd, const QString& path, FileRead* read);

// The HTTP status of a file read's and an edit's refusals.
int statusOf(FileReadError error);
int statusOf(EditResult::Kind kind);

// Edits of the files on the library's Disk BASIC images, one at a time. Each reads the
// image (bounded), edits its sectors in memory, has the editor check the result, and
// writes the image whole beside the old one (its header as it was), moved into place in
// one rename on the API's thread. An image that is in a drive is refused before and at
// that rename (kEjectFirst), as is one that changed meanwhile.
class ImageFileEdit final {
public:
    explicit ImageFileEdit(ControlApi& api) : api_(api) {}

    struct Outcome {
        std::optional<ApiError> error;
        qint64 freeBytes = -1; // after the edit
    };
    // Refusals before anything is read: no such image, or it is in a drive.
    std::optional<ApiError> precheck(const QByteArray& name);
    // Runs change on the disk of the named image; the image is replaced only when change
    // and the editor's check succeed.
    Outcome edit(const QByteArray& name, const std::function<EditResult(DiskBasicEditor&)>& change);

private:
    ControlApi& api_;
    std::mutex mutex_; // one edit at a time
};

} // namespace halvex
