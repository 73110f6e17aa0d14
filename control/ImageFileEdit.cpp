/*
 * Edits the files inside a disk image by rewriting the image whole. An edit resolves the name,
 * loads header and sectors into memory, runs the caller's change on a DiskBasicEditor and has the
 * editor check the result, then streams header and sectors to a library upload. The list of
 * mounted files is fetched on the API's main thread twice: once to refuse early, and again in the
 * same step as the rename, where it decides. The file's identity, taken from the first descriptor,
 * links the two. Each early return leaves the old image untouched, since the upload removes its
 * temporary file when destroyed.
 */
#include "control/ImageFileEdit.h"

#include "control/ControlApi.h"
#include "control/ImageLibrary.h"
#include "drives/formats/DiskBasic.h"
#include "platform/FileId.h"
#include "server/Server.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

// The reader keeps a reference to the array, not a copy, so the array must outlive it.
SectorReader sectorsOf(const QByteArray& sectors)
{
    return [&sectors](uint32_t lsn, uint8_t* out) {
        // Widened to 64 bits before the multiplication, so a large sector number cannot wrap round
        // to a low offset. A sector that does not fit whole in the array is reported as
        // unreadable.
        const qint64 at = qint64(lsn) * kSectorBytes;
        if (at + kSectorBytes > sectors.size())
            return false;
        std::memcpy(out, sectors.constData() + at, kSectorBytes);
        return true;
    };
}

bool isMounted(const MountedFiles& mounted, const std::optional<FileId>& file)
{
    // The test of file comes first because two empty optionals compare equal: without it, a file
    // that could not be identified would match an empty entry of the list.
    for (const std::optional<FileId>& m : mounted)
        if (file && m == file)
            return true;
    return false;
}

ApiError ejectFirst()
{
    return ApiError{409, QString::fromLatin1(kEjectFirst)};
}

// An image with its descriptor, closed when it goes.
struct OpenImage {
    int fd = -1;
    ~OpenImage()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::optional<ApiError> readImageFile(int fd, const QString& path, FileRead* read)
{
    if (const QString refused = readFileOfImage(fd, path, read); !refused.isEmpty())
        return ApiError{409, refused};
    return std::nullopt;
}

int statusOf(FileReadError error)
{
    switch (error) {
    case FileReadError::None:
    case FileReadError::NotAFile:
        return 200;
    case FileReadError::NotFound:
        return 404;
    case FileReadError::Damaged:
    case FileReadError::UnknownFormat:
        return 409;
    }
    // Reached only by a value that has no case above; each enumerator listed returns from the
    // switch.
    return 500;
}

int statusOf(EditResult::Kind kind)
{
    switch (kind) {
    case EditResult::Ok:
        return 200;
    case EditResult::BadName:
        return 400;
    case EditResult::NotFound:
        return 404;
    case EditResult::NoRoom:
        return 507;
    case EditResult::Exists:
    case EditResult::Damaged:
    case EditResult::ReadOnly:
        return 409;
    }
    return 500;
}

std::optional<ApiError> ImageFileEdit::precheck(const QByteArray& name)
{
    ApiError error;
    OpenImage image;
    image.fd = api_.library().openForReading(name, &error);
    if (image.fd < 0)
        return error;
    const std::optional<FileId> file = FileId::ofDescriptor(image.fd);
    MountedFiles mounted;
    // The list is filled on the main thread while this one holds the image open. A false return
    // means the lambda did not run, so the list says nothing about the drives.
    if (!api_.onMain([&] { mounted = api_.server().mountedFiles(); }))
        return ApiError{503, QStringLiteral("The server is stopping")};
    if (isMounted(mounted, file))
        return ejectFirst();
    return std::nullopt;
}

ImageFileEdit::Outcome
ImageFileEdit::edit(const QByteArray& name,
                    const std::function<EditResult(DiskBasicEditor&)>& change)
{
    // Held until the rename is done, so a second edit starts from the first one's result instead
    // of overwriting it.
    const std::lock_guard lock(mutex_);
    ImageLibrary& library = api_.library();
    Outcome out;
    const auto refuse = [&out](ApiError error) {
        out.error = std::move(error);
        return out;
    };
    // A link in the library is followed: the file it ends at is the one rewritten.
    QString path;
    if (auto e = library.resolve(name, &path))
        return refuse(*e);
    // From here on the leaf stands for the image. With a link a.dsk to b.dsk it is b.dsk, so the
    // rename replaces b.dsk and the link stays.
    QByteArray leaf = library.nameOfPath(path);
    if (leaf.isEmpty())
        leaf = name;
    ApiError error;
    OpenImage image;
    image.fd = library.openForReading(leaf, &error);
    if (image.fd < 0)
        return refuse(error);
    const std::optional<FileId> file = FileId::ofDescriptor(image.fd);
    MountedFiles mounted;
    if (!api_.onMain([&] { mounted = api_.server().mountedFiles(); }))
        return refuse(ApiError{503, QStringLiteral("The server is stopping")});
    if (isMounted(mounted, file))
        return refuse(ejectFirst());
    // The rename needs write permission on the folder only, so the file's own mode has to be
    // tested here. Mode 0444 & 0222 is 0 and is refused; 0644 & 0222 is 0200 and goes on.
    struct stat st {};
    if (::fstat(image.fd, &st) == 0 && (st.st_mode & 0222) == 0)
        return refuse(ApiError{409, QStringLiteral("The image file can only be read")});

    EditableImage parts;
    if (const EditResult r = readEditableImage(image.fd, &parts); !r.ok())
        return refuse(ApiError{statusOf(r.kind), r.text});
    const QByteArray head = parts.head;

    std::optional<DiskBasicEditor> editor;
    // The editor takes over the sectors. It is set for change and check only when open succeeded,
    // and one result carries the failure of either step.
    EditResult result = DiskBasicEditor::open(std::move(parts.sectors), &editor);
    if (result.ok())
        result = change(*editor);
    if (!result.ok())
        return refuse(ApiError{statusOf(result.kind), result.text});
    if (const EditResult checked = editor->check(); !checked.ok())
        return refuse(
            ApiError{500, QStringLiteral("Nothing was written: the edited disk does not check (%1)")
                              .arg(checked.text)});

    auto upload = library.startUpload(leaf, &error);
    if (!upload)
        return refuse(error);
    const QByteArray& edited = editor->sectors();
    if (!upload->write(head.constData(), size_t(head.size())) ||
        !upload->write(edited.constData(), size_t(edited.size())))
        return refuse(ApiError{
            507, QStringLiteral("The image could not be written: %1").arg(upload->error())});
    std::optional<ApiError> refused;
    const bool ran = api_.onMain([&] {
        // The drives' files, the image's identity and the rename in one step on the
        // thread that inserts disks: no insert and no other store comes between them.
        const MountedFiles now = api_.server().mountedFiles();
        if (isMounted(now, file)) {
            refused = ejectFirst();
            return;
        }
        ApiError gone;
        OpenImage current;
        current.fd = library.openForReading(leaf, &gone);
        // Opened anew by name and compared with the file the edit was read from: if another file
        // has taken the name, the rename would discard its contents.
        if (current.fd < 0 || FileId::ofDescriptor(current.fd) != file) {
            refused = ApiError{409, QStringLiteral("The image changed while its files were "
                                                   "being edited; nothing was written")};
            return;
        }
        refused = upload->commit(true, now);
    });
    // Tested before refused, which is also empty when the lambda never ran and would then pass for
    // success.
    if (!ran)
        return refuse(ApiError{503, QStringLiteral("The server is stopping")});
    if (refused)
        return refuse(*refused);
    out.freeBytes = readDiskBasic(sectorsOf(edited), edited.size() / kSectorBytes).freeBytes;
    return out;
}

} // namespace halvex
