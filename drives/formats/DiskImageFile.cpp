/*
 * Reads an image file's header and directory through a descriptor, and creates new image files.
 * The path form of readImageContents opens the file and hands the descriptor to the other form,
 * which finds the header and then lets listDisk fetch sectors through a callback that skips that
 * header. Reads go through pread, so the descriptor's own position does not move.
 */
#include "drives/formats/DiskImageFile.h"

#include "drives/formats/DiskBasic.h"
#include "drives/formats/DiskContents.h"
#include "platform/NativePath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

// Reads count bytes at offset; false when fewer are there.
bool readFully(int fd, void* out, size_t count, off_t offset)
{
    auto* p = static_cast<char*>(out);
    size_t done = 0;
    while (done < count) {
        // A read may come back short, so both the target and the offset move on by done.
        const ssize_t n = ::pread(fd, p + done, count - done, offset + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool writeFully(int fd, const char* data, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, data + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of nothing sets no errno, so one is set here for createDiskImage to report.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

ImageHeader readImageHeader(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0)
        return {};
    QByteArray start(int(qMin<qint64>(st.st_size, kImageHeaderProbeBytes)), '\0');
    if (!readFully(fd, start.data(), size_t(start.size()), 0))
        return {};
    return detectImageHeader(st.st_size, start);
}

ImageContents readImageContents(const QString& path)
{
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the regular-file check
    // in the other form then turns the pipe away.
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        ImageContents out;
        out.error = errorText(errno);
        return out;
    }
    ImageContents out = readImageContents(fd);
    ::close(fd);
    return out;
}

ImageContents readImageContents(int fd)
{
    ImageContents out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.error = errorText(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return out;
    }
    out.header = readImageHeader(fd);
    // A 161284-byte image with a 4-byte header leaves 161280 bytes, which is 630 sectors.
    const qint64 bytes = qMax<qint64>(0, st.st_size - out.header.length);
    if (out.header.servable()) {
        const off_t base = out.header.length;
        // The file may shrink meanwhile: a sector that is no longer there reads as missing.
        const SectorReader reader = [fd, base](uint32_t lsn, uint8_t* sector) {
            return readFully(fd, sector, kSectorBytes, base + off_t(lsn) * kSectorBytes);
        };
        out.listing = listDisk(reader, bytes / kSectorBytes);
    }
    // Set after listDisk, whose result replaces the whole listing. It rounds up: 1000 bytes are 3
    // whole sectors for listDisk but count as 4 here.
    out.listing.sectors = (bytes + kSectorBytes - 1) / kSectorBytes;
    return out;
}

QString createDiskImage(const QString& path, NewDiskFormat format)
{
    const QByteArray native = nativePath(path);
    // O_EXCL: a file of that name, or a link there, is never replaced.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errorText(errno);
    bool ok = true;
    if (format == NewDiskFormat::DiskBasic) {
        const QByteArray disk = makeBlankDiskBasic();
        // fsync brings out late write errors while the new file can still be removed.
        ok = writeFully(fd, disk.constData(), size_t(disk.size())) && ::fsync(fd) == 0;
    }
    // Saved now because close may overwrite errno; the value is used when ok is false.
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        // The name is ours: the file was made just now by this call.
        ::unlink(native.constData());
        return errorText(error);
    }
    return {};
}

} // namespace halvex
