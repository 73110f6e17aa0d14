/*
 * Carries edits between a disk image file and the in-memory editor, and reads single files out of
 * an image. An edit loads the whole image split at its header, runs the caller's change on the
 * sectors and checks the outcome, then writes header and sectors to a temporary file that is
 * renamed over the original. Whoever opens the path therefore gets the old image or the new one,
 * not a half-written mix. The read and write loops go on after a short transfer or an interrupting
 * signal.
 */
#include "drives/formats/DiskFileEdit.h"

#include "drives/formats/DiskContents.h"
#include "drives/formats/DiskImageFile.h"
#include "platform/NativePath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

// Reads count bytes at offset; false when fewer are there.
bool readAt(int fd, char* out, qint64 count, qint64 offset)
{
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out + done, size_t(count - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before count bytes were there. A count of 0, as for an image
        // with no header, skips the loop and succeeds.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, yet the caller reports errno as the reason.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

EditResult refused(EditResult::Kind kind, const QString& text)
{
    EditResult r;
    r.kind = kind;
    r.text = text;
    return r;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes a descriptor when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// A, CR, LF, B, LF, C comes out as A, CR, B, CR, C; a lone CR is kept.
QByteArray cocoLineEnds(const QByteArray& bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue; // the LF that follows ends the line
        out += bytes[i] == '\n' ? '\r' : bytes[i];
    }
    return out;
}

QString readFileOfImage(int fd, const QString& name, FileRead* read)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return QStringLiteral("That is not a disk image file");
    const ImageHeader header = readImageHeader(fd);
    if (!header.servable())
        return header.refusal;
    const qint64 base = header.length;
    // The file may shrink meanwhile: a sector no longer there reads as missing.
    const SectorReader reader = [fd, base](uint32_t lsn, uint8_t* sector) {
        return readAt(fd, reinterpret_cast<char*>(sector), kSectorBytes,
                      base + qint64(lsn) * kSectorBytes);
    };
    *read = readDiskFile(reader, qMax<qint64>(0, st.st_size - base) / kSectorBytes, name);
    // Empty says only that the image could be read; whether the file was found is in read's error.
    return {};
}

EditResult readEditableImage(int fd, EditableImage* image)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return refused(EditResult::ReadOnly, QStringLiteral("That is not a disk image file"));
    const ImageHeader header = readImageHeader(fd);
    if (!header.servable())
        return refused(EditResult::ReadOnly, header.refusal);
    const qint64 sectorBytes = st.st_size - header.length;
    // Tested before any buffer is allocated: the limit is 1440 sectors, or 368,640 bytes. The
    // listing below only chooses the wording, since a disk this large is refused either way.
    if (sectorBytes > kMaxEditSectors * kSectorBytes) {
        const bool os9 = readImageContents(fd).listing.format == DiskFormat::Os9;
        return refused(EditResult::ReadOnly,
                       os9 ? QStringLiteral("OS-9 disks are read-only here: their files can be "
                                            "read out, not written")
                           : QStringLiteral("The image is larger than any Disk BASIC disk (%1 "
                                            "sectors): its files can only be read here")
                                 .arg(sectorBytes / kSectorBytes));
    }
    image->head = QByteArray(header.length, '\0');
    // Sized in bytes, not whole sectors, so a partial sector at the end is carried along and
    // written back.
    image->sectors = QByteArray(sectorBytes, '\0');
    if (!readAt(fd, image->head.data(), image->head.size(), 0) ||
        !readAt(fd, image->sectors.data(), image->sectors.size(), header.length))
        return refused(EditResult::Damaged, QStringLiteral("The image could not be read whole"));
    return {};
}

EditResult editImageFile(const QString& path,
                         const std::function<EditResult(DiskBasicEditor&)>& change)
{
    const QByteArray native = nativePath(path);
    Descriptor image;
    // O_NONBLOCK keeps the open from waiting when the path names a FIFO; readEditableImage then
    // refuses whatever is not a regular file.
    image.fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat before {};
    if (image.fd < 0 || ::fstat(image.fd, &before) != 0)
        return refused(EditResult::NotFound,
                       QStringLiteral("Cannot open the image: %1").arg(errorText(errno)));
    // The rename needs write permission on the folder, not on the file, so a write-protected image
    // has to be turned away here.
    if ((before.st_mode & 0222) == 0)
        return refused(EditResult::ReadOnly, QStringLiteral("The image file can only be read"));
    EditableImage parts;
    if (EditResult r = readEditableImage(image.fd, &parts); !r.ok())
        return r;
    std::optional<DiskBasicEditor> editor;
    EditResult result = DiskBasicEditor::open(std::move(parts.sectors), &editor);
    if (result.ok())
        result = change(*editor);
    if (!result.ok())
        return result;
    if (const EditResult checked = editor->check(); !checked.ok())
        return refused(EditResult::Damaged,
                       QStringLiteral("Nothing was written: the edited disk does not check (%1)")
                           .arg(checked.text));

    // Beside the image, so that the rename stays in one file system.
    const qsizetype slash = native.lastIndexOf('/');
    QByteArray temp = (slash < 0 ? QByteArray() : native.left(slash + 1)) + ".halvex-edit-XXXXXX";
    Descriptor out;
    // mkostemp fills in the X's in place, so temp holds the real name from here on.
    out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out.fd < 0)
        return refused(EditResult::NoRoom,
                       QStringLiteral("The image could not be written: %1").arg(errorText(errno)));
    // fchmod is needed because mkostemp creates the file for its owner alone. fsync comes before
    // the rename so that a crash does not leave the image's name on data that never reached the
    // disk.
    bool ok = writeAll(out.fd, parts.head) && writeAll(out.fd, editor->sectors()) &&
              ::fchmod(out.fd, before.st_mode & 07777) == 0 && ::fsync(out.fd) == 0;
    // Saved at once, since the calls that follow may overwrite errno.
    int error = errno;
    if (::close(out.fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // Keeps the destructor from closing the number again, by when it may belong to another file.
    out.fd = -1;
    // The very file that was read is the one replaced.
    struct stat now {};
    if (ok && (::stat(native.constData(), &now) != 0 || now.st_dev != before.st_dev ||
               now.st_ino != before.st_ino)) {
        ::unlink(temp.constData());
        return refused(EditResult::Damaged, QStringLiteral("The image changed while its files "
                                                           "were being edited; nothing was "
                                                           "written"));
    }
    if (!ok || ::rename(temp.constData(), native.constData()) != 0) {
        if (ok)
            error = errno;
        ::unlink(temp.constData());
        return refused(EditResult::NoRoom,
                       QStringLiteral("The image could not be written: %1").arg(errorText(error)));
    }
    // Syncs the folder so that the rename itself survives a power loss. A failure is not reported,
    // as the new image is already in place.
    if (slash > 0) {
        Descriptor folder;
        folder.fd = ::open(native.left(slash).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder.fd >= 0)
            ::fsync(folder.fd);
    }
    return {};
}

} // namespace halvex
