#pragma once

#include "control/ApiError.h"
#include "platform/BytePath.h"
#include "platform/FileId.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace halvex {

// One file of the library as the list shows it.
struct LibraryEntry {
    QByteArray name; // bytes, as in the folder
    qint64 size = 0;
    qint64 modified = 0; // seconds since the epoch
};

// The folder of disk images that remote callers name by file name only. Every access
// goes through the folder's descriptor with openat and friends, so a name can never
// reach outside it: names with '/', a NUL, a leading '.' or more than 255 bytes are
// refused, and a symbolic link is followed only when it ends at a file directly in the
// folder. Files whose names start with '.' (uploads on their way in) are never listed,
// nor are disk sets' files (NAME.set, see DiskSets), which no image name may end in.
class ImageLibrary final {
public:
    // Opens (and makes, mode 0700) the folder; problem() says why when it could not.
    explicit ImageLibrary(const BytePath& folder);
    ~ImageLibrary();
    ImageLibrary(const ImageLibrary&) = delete;
    ImageLibrary& operator=(const ImageLibrary&) = delete;

    bool isOpen() const { return dirFd_ >= 0; }
    QString problem() const { return problem_; }
    const BytePath& folder() const { return folder_; }
    // The default: $XDG_DATA_HOME/halvex/disks.
    static BytePath defaultFolder();

    // The name rules; nullopt when the name may be used.
    static std::optional<ApiError> checkName(const QByteArray& name);
    // Names travel in JSON and URLs as UTF-8 text. A name that is not UTF-8 keeps each byte
    // of an invalid sequence as "%XX" (two upper-case hex digits), and '%' itself is
    // written "%25", so that textName and nameFromText round-trip any bytes.
    static QString textName(const QByteArray& name);
    // Nullopt when the text holds a '%' not followed by two hex digits.
    static std::optional<QByteArray> nameFromText(const QString& text);

    QList<LibraryEntry> list() const;
    // The path a drive opens for the name (after the checks); an error when the name is
    // refused or there is no such image.
    std::optional<ApiError> resolve(const QByteArray& name, QString* path) const;
    // The library name of a path when it names a file directly in the folder; empty else.
    QByteArray nameOfPath(const QString& path) const;
    bool contains(const QByteArray& name) const;

    // A descriptor open for reading the image (caller closes), or an error.
    int openForReading(const QByteArray& name, ApiError* error, qint64* size = nullptr) const;
    // A descriptor for a drive to take (Server::insertDisk with a descriptor), by the same
    // rules as resolve: open for reading and writing, or for reading only when the file
    // allows no more (*readOnly says which); non-blocking. Anything but a regular file is
    // refused. path, when given, gets what resolve would give, for the window and the
    // settings file. -1 and *error when refused.
    int openForMount(const QByteArray& name, ApiError* error, bool* readOnly,
                     QString* path = nullptr) const;

    // An upload: bytes go to a hidden temporary file in the folder, are synced, and are
    // renamed into place by commit(); anything else removes the temporary file.
    class Upload final {
    public:
        ~Upload();
        Upload(const Upload&) = delete;
        Upload& operator=(const Upload&) = delete;
        bool write(const char* data, size_t size);
        // Moves the file into place; replace allows an existing name to be replaced. With
        // mounted (Server::mountedFiles), a name that ends at a file a drive holds is
        // refused (409, naming the drive), checked in the same call as the rename.
        std::optional<ApiError> commit(bool replace, const MountedFiles& mounted);
        QString error() const { return error_; }
        // A new descriptor reading what was written so far (caller closes); -1 when none.
        int openForReading() const;

    private:
        friend class ImageLibrary;
        Upload(int dirFd, QByteArray name);
        int dirFd_;
        QByteArray name_;
        QByteArray tempName_;
        int fd_ = -1;
        QString error_;
    };
    std::unique_ptr<Upload> startUpload(const QByteArray& name, ApiError* error) const;

    // Removes the name (a link goes, never what it points to). With mounted, a name that
    // ends at a file a drive holds is refused, as for Upload::commit.
    std::optional<ApiError> remove(const QByteArray& name, const MountedFiles& mounted) const;
    // A new empty image; 409 when the name is taken.
    std::optional<ApiError> create(const QByteArray& name) const;

private:
    // The name checks and the link check; fills the stat of what the name ends at.
    std::optional<ApiError> check(const QByteArray& name, bool mustExist) const;

    BytePath folder_;
    QByteArray realFolder_;
    int dirFd_ = -1;
    QString problem_;
};

} // namespace halvex
