/*
 * Brings disk images from a zip archive into the library in two stages. listImages and unpack both
 * open the archive through libzip and let findImages choose the members, so both refuse the same
 * names and members. unpack then streams each chosen member into its own upload, and commit
 * compares the uploads with the library before moving them into place. The vector of Image carries
 * the state from unpack to commit, where an empty upload pointer means there is nothing to move.
 */
#include "control/ZipImport.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace halvex {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Discarding closes the archive without writing anything back, which suits an archive that is only
// read.
struct ZipDiscard {
    void operator()(zip_t* zip) const { zip_discard(zip); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;
// A member must be closed before its archive is discarded; unpack ensures this by holding the
// member inside the loop and the archive outside it.
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipMember = std::unique_ptr<zip_file_t, ZipFileClose>;

// Used when opening fails and there is no archive handle to ask for its error. The text is copied
// into a QString before zip_error_fini releases the error it came from.
QString zipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

ApiError damaged(const QString& why)
{
    return ApiError{400,
                    QStringLiteral("The archive is damaged or is no zip archive: %1").arg(why)};
}

QString shownName(const QByteArray& name)
{
    return ImageLibrary::textName(name);
}

// The case of the ending does not matter: "GAME.DSK" counts as an image.
bool isImageName(const QByteArray& name)
{
    const QByteArray lower = name.toLower();
    for (const char* type : {".dsk", ".os9", ".vdk", ".jvc"})
        if (lower.endsWith(type))
            return true;
    return false;
}

// The index is what unpack opens the member by, because name has lost its folders and may no
// longer match the archive's entry.
struct Member {
    zip_uint64_t index = 0;
    QByteArray name;
};

// The archive's images by their last name component; refuses the archive for a link, an
// encrypted member, a name the library would refuse, two images of one name, too many
// members or no image at all.
std::optional<ApiError> findImages(zip_t* zip, std::vector<Member>* members)
{
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    if (count < 0)
        return damaged(QString::fromUtf8(zip_strerror(zip)));
    // Folders and files of other kinds count too. The limit also bounds the comparison of each
    // image name with those already found.
    if (count > ZipImport::kMaxMembers)
        return ApiError{413, QStringLiteral("The archive has %1 members; at most %2 are looked at")
                                 .arg(count)
                                 .arg(ZipImport::kMaxMembers)};
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // The name is used only when libzip marks it as filled in.
        if (zip_stat_index(zip, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return damaged(QString::fromUtf8(zip_strerror(zip)));
        const QByteArray full(st.name);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // For members made on Unix the upper 16 bits hold the file mode: 0xA1FF0000 shifted gives
        // 0xA1FF, whose type bits 0xA000 mean a symbolic link. This comes before the image filter,
        // so a link refuses the archive whatever its name.
        if (zip_file_get_external_attributes(zip, zip_uint64_t(i), 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK)
            return ApiError{400, QStringLiteral("The archive holds a symbolic link (\"%1\"); "
                                                "archives with links are refused")
                                     .arg(shownName(full))};
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return ApiError{400, QStringLiteral("The archive's member \"%1\" is encrypted; "
                                                "encrypted archives are refused")
                                     .arg(shownName(full))};
        // Either kind of slash ends a folder name: "games/disk1.dsk" gives "disk1.dsk". Without a
        // slash both searches return -1, and -1 + 1 keeps the whole name; "games/" leaves an empty
        // name, which is skipped below.
        const QByteArray name =
            full.mid(std::max(full.lastIndexOf('/'), full.lastIndexOf('\\')) + 1);
        if (name.isEmpty() || !isImageName(name))
            continue; // a folder, or no disk image
        if (auto refused = ImageLibrary::checkName(name))
            return ApiError{400, QStringLiteral("The archive's member \"%1\" cannot go into the "
                                                "library: %2")
                                     .arg(shownName(full), refused->text)};
        // Folders are gone by now, so "a/X.DSK" and "b/X.DSK" collide here; in the library they
        // would claim the same name.
        for (const Member& m : *members)
            if (m.name == name)
                return ApiError{400, QStringLiteral("The archive holds two images named \"%1\"")
                                         .arg(shownName(name))};
        members->push_back(Member{zip_uint64_t(i), name});
    }
    if (members->empty())
        return ApiError{400,
                        QStringLiteral("The archive holds no disk image (.dsk, .os9, .vdk, .jvc)")};
    return std::nullopt;
}

// The first size bytes of fd into out; false when they cannot be read.
bool readAll(int fd, QByteArray* out, qint64 size)
{
    out->resize(size);
    qint64 done = 0;
    while (done < size) {
        // pread takes its own offset, so the descriptor's file position neither matters nor moves.
        // A return of 0 before size bytes means the file is shorter than expected and counts as a
        // failure.
        const ssize_t n = ::pread(fd, out->data() + done, size_t(size - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Whether the library's image of the name holds the upload's bytes.
bool sameBytes(const ImageLibrary& library, const ZipImport::Image& image)
{
    ApiError error;
    qint64 size = 0;
    const int held = library.openForReading(image.name, &error, &size);
    // An image that cannot be read counts as different, so commit treats it as a conflict and not
    // as already stored.
    if (held < 0)
        return false;
    const int fresh = image.upload->openForReading();
    QByteArray a, b;
    // The sizes are compared first, so both files are loaded into memory only when their lengths
    // agree.
    const bool same = fresh >= 0 && size == image.size && readAll(held, &a, size) &&
                      readAll(fresh, &b, size) && a == b;
    ::close(held);
    if (fresh >= 0)
        ::close(fresh);
    return same;
}

} // namespace

bool ZipImport::hasZipMagic(const char* data, size_t size)
{
    // The size test comes first so that fewer than four bytes are never compared. An archive
    // without members starts with another signature and does not match.
    return size >= 4 && std::memcmp(data, "PK\x03\x04", 4) == 0;
}

bool ZipImport::isZipName(const QByteArray& name)
{
    return name.toLower().endsWith(".zip");
}

std::optional<ApiError> ZipImport::listImages(const BytePath& path, QList<QByteArray>* names)
{
    int code = 0;
    ZipArchive zip(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!zip)
        return damaged(zipErrorText(code));
    std::vector<Member> members;
    if (auto refused = findImages(zip.get(), &members))
        return refused;
    // Names are appended only after the whole archive has passed; whatever the list held before
    // stays.
    for (const Member& m : members)
        names->append(m.name);
    return std::nullopt;
}

std::optional<ApiError> ZipImport::unpack(int fd, const ImageLibrary& library, qint64 maxBytes,
                                          std::vector<Image>* images)
{
    images->clear();
    // libzip takes over the descriptor it opens successfully and closes it with the archive. It
    // gets a duplicate so that the caller's fd stays open; if the opening fails, the duplicate is
    // still ours to close.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return ApiError{500, QString::fromLocal8Bit(std::strerror(errno))};
    int code = 0;
    ZipArchive zip(zip_fdopen(own, ZIP_CHECKCONS, &code));
    if (!zip) {
        ::close(own);
        return damaged(zipErrorText(code));
    }
    std::vector<Member> members;
    if (auto refused = findImages(zip.get(), &members))
        return refused;
    std::vector<char> buffer(kChunk);
    qint64 total = 0;
    // Drops the images already finished. The one in progress is local to the loop and is released
    // as the function returns.
    const auto fail = [&](ApiError error) {
        images->clear(); // the uploads' files go with them
        return error;
    };
    for (const Member& m : members) {
        ApiError error;
        Image image{m.name, 0, library.startUpload(m.name, &error)};
        if (!image.upload)
            return fail(error);
        ZipMember file(zip_fopen_index(zip.get(), m.index, 0));
        if (!file)
            return fail(damaged(QString::fromUtf8(zip_strerror(zip.get()))));
        for (;;) {
            const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
            if (n < 0)
                return fail(damaged(QString::fromUtf8(zip_file_strerror(file.get()))));
            if (n == 0)
                break;
            // Counted as read, whatever the archive says of its sizes: a bomb stops here.
            total += n;
            // total runs across all members, and the test precedes the write, so no more than
            // maxBytes reach the uploads. With a limit of 100000, a first read of 65536 bytes
            // passes and a second makes 131072, which is refused unwritten.
            if (total > maxBytes)
                return fail(ApiError{413, QStringLiteral("The archive unpacks to more than the "
                                                         "limit of %1 bytes")
                                              .arg(maxBytes)});
            if (!image.upload->write(buffer.data(), size_t(n)))
                return fail(ApiError{507, QStringLiteral("The image could not be stored: %1")
                                              .arg(image.upload->error())});
            // The size is what was really unpacked; sameBytes relies on it.
            image.size += n;
        }
        images->push_back(std::move(image));
    }
    return std::nullopt;
}

std::optional<ApiError> ZipImport::commit(std::vector<Image>& images, const ImageLibrary& library,
                                          bool replace, const MountedFiles& mounted)
{
    // Remembers which names the library held before anything moved, so that taking back a failed
    // import does not remove an image that was there already.
    std::vector<bool> existed(images.size(), false);
    for (size_t i = 0; i < images.size(); ++i) {
        Image& image = images[i];
        // An empty upload was found identical by an earlier call, so a commit repeated with
        // replace passes over it.
        if (!image.upload || !library.contains(image.name))
            continue;
        existed[i] = true;
        if (sameBytes(library, image))
            image.upload.reset(); // nothing to do
        else if (!replace)
            return ApiError{409, QStringLiteral("A different image named \"%1\" is in the "
                                                "library (replace=1 replaces it)")
                                     .arg(shownName(image.name))};
    }
    // Moving starts only after every name has been checked, so a conflict at the last image is
    // found while the library is still unchanged.
    for (size_t i = 0; i < images.size(); ++i) {
        if (!images[i].upload)
            continue;
        if (auto refused = images[i].upload->commit(replace, mounted)) {
            // All or nothing: the new names this archive made go again.
            for (size_t j = 0; j < i; ++j)
                if (!existed[j] && images[j].upload)
                    library.remove(images[j].name, mounted);
            return refused;
        }
    }
    return std::nullopt;
}

} // namespace halvex
