/*
 * Stores disk sets as small text files in the image library's folder and loads them into the
 * server's drives. A set goes through write and format on its way out and through read and parse
 * on its way back, so a change to the text form must be made on both sides. loadSet opens the
 * images, inserts them through insertOpened and records each drive's sequence in DriveSequences,
 * where position and step look it up by the image the drive holds. The file methods share one
 * folder descriptor from the constructor; without it, a valid read, write or remove answers 503
 * and names gives an empty list.
 */
#include "control/DiskSets.h"

#include "control/ImageLibrary.h"
#include "platform/FileId.h"
#include "server/Server.h"

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

constexpr char kSuffix[] = ".set";
constexpr int kMaxNameBytes = 255;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString shownName(const QByteArray& name)
{
    return ImageLibrary::textName(name);
}

// An image name as a set file writes it: the API's text form, with the bytes that would
// end or split the entry written "%XX" as well.
QByteArray entryText(const QByteArray& name)
{
    // parse splits entries at commas and trims them, so a comma or an outer space must not stand
    // bare: "A,B " becomes "A%2CB%20". Of two leading spaces only the first is escaped, which is
    // enough to stop the trim. Control bytes are escaped because a line feed would start a new
    // line of the file.
    const QByteArray text = ImageLibrary::textName(name).toUtf8();
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const uchar c = uchar(text[i]);
        const bool edge = c == ' ' && (i == 0 || i == text.size() - 1);
        if (c < 0x20 || c == 0x7F || c == ',' || edge)
            out += '%' + QByteArray::number(c, 16).toUpper().rightJustified(2, '0');
        else
            out += char(c);
    }
    return out;
}

// A file without an identity matches no drive, and a drive number past the end of the list counts
// as holding nothing.
bool driveHolds(const MountedFiles& mounted, int n, const std::optional<FileId>& file)
{
    return file && size_t(n) < mounted.size() && mounted[size_t(n)] == file;
}

// Puts an opened library image into drive n, or says why the drive keeps its disk. The
// file is locked here first, so that a file another program holds leaves the drive as it
// was (the drive would take its disk out before it finds the lock).
std::optional<ApiError> insertOpened(Server& server, int n, int fd, const QString& path)
{
    // This function takes over fd: both early refusals close it, and otherwise it goes to
    // insertDiskFile and is not closed here again. The caller must not use it after the call.
    const MountedFiles mounted = server.mountedFiles();
    const std::optional<FileId> file = FileId::ofDescriptor(fd);
    for (int other = 0; other < kDriveCount; ++other)
        if (other != n && driveHolds(mounted, other, file)) {
            ::close(fd);
            return ApiError{409, QStringLiteral("That image is in drive %1").arg(other)};
        }
    // An flock lock belongs to one open of the file, so a second open conflicts with the first
    // even inside this program. When drive n already holds this file the lock is therefore not
    // tried, or putting the same image in again would be refused as in use.
    if (!driveHolds(mounted, n, file) && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return ApiError{
            409, QStringLiteral("The image cannot be opened: it is in use by another program")};
    }
    if (!server.insertDiskFile(n, fd, path))
        return ApiError{409, QStringLiteral("The image cannot be opened")};
    return std::nullopt;
}

// The value of a run of digits, compared without leading zeros: longer is larger.
int compareNumbers(QByteArrayView a, QByteArrayView b)
{
    // The last digit stays, so "000" becomes "0". After that "10" beats "9" by size alone, while
    // "12" and "15" have equal sizes and are compared byte by byte. Nothing is converted to an
    // integer, so a long run cannot overflow.
    while (a.size() > 1 && a.front() == '0')
        a = a.sliced(1);
    while (b.size() > 1 && b.front() == '0')
        b = b.sliced(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Natural comparison of two texts: digit runs by value, the rest without case.
int naturalCompare(QByteArrayView a, QByteArrayView b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Both texts must be at a digit for a comparison by value. "Disk 2" and "Disk 10" agree up
        // to the space, then the runs "2" and "10" are compared whole and "Disk 2" comes first.
        // Equal runs such as "02" and "2" are both skipped, whatever their lengths, and the
        // comparison goes on behind them.
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            if (const int c = compareNumbers(a.sliced(i, ei - i), b.sliced(j, ej - j)))
                return c;
            i = ei, j = ej;
            continue;
        }
        const char ca = char(QChar::toLower(uchar(a[i])));
        const char cb = char(QChar::toLower(uchar(b[j])));
        if (ca != cb)
            return uchar(ca) < uchar(cb) ? -1 : 1;
        ++i, ++j;
    }
    // One text is used up and all before was equal, so the one with something left comes later:
    // "Game" before "Game 2".
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    return 0;
}

QByteArrayView stem(const QByteArray& name)
{
    // Only the last dot counts, and one at the very start does not, so ".dsk" stays whole. The
    // result is a view into name, which must outlive it.
    const qsizetype dot = name.lastIndexOf('.');
    return dot > 0 ? QByteArrayView(name).first(dot) : QByteArrayView(name);
}

} // namespace

bool DiskSet::isEmpty() const
{
    return std::all_of(drives.begin(), drives.end(),
                       [](const QList<QByteArray>& images) { return images.isEmpty(); });
}

// --- the files ----------------------------------------------------------------------------

DiskSets::DiskSets(const BytePath& folder)
{
    dirFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0)
        problem_ = QStringLiteral("Cannot open the image library folder \"%1\": %2")
                       .arg(folder.displayText(), errnoText(errno));
}

DiskSets::~DiskSets()
{
    if (dirFd_ >= 0)
        ::close(dirFd_);
}

std::optional<ApiError> DiskSets::checkName(const QByteArray& name)
{
    if (name.isEmpty())
        return ApiError{400, QStringLiteral("The set name is empty")};
    // sizeof counts the closing NUL, hence the minus 1: 255 less the 4 bytes of ".set" leaves 251
    // for the name.
    if (name.size() > kMaxNameBytes - qsizetype(sizeof kSuffix - 1))
        return ApiError{400, QStringLiteral("The set name is longer than 251 bytes")};
    if (name.contains('/') || name.contains('\0'))
        return ApiError{400, QStringLiteral("A set name cannot hold \"/\" or a NUL")};
    // This also rules out "." and "..", and keeps set names apart from the hidden temporary files
    // that write makes.
    if (name.startsWith('.'))
        return ApiError{400, QStringLiteral("A set name cannot start with \".\"")};
    return std::nullopt;
}

bool DiskSets::isSetFileName(const QByteArray& fileName)
{
    return fileName.size() > 4 && fileName.right(4).toLower() == kSuffix;
}

QByteArray DiskSets::format(const DiskSet& set)
{
    QByteArray text = "# Halvex disk set \"" + entryText(set.name) +
                      "\": one line per drive, \"drive N = IMAGE, IMAGE, ...\"\n";
    for (int n = 0; n < kDriveCount; ++n) {
        const QList<QByteArray>& images = set.drives[size_t(n)];
        // A drive without images gets no line at all. "drive 1 =" would split into one empty
        // entry, which parse refuses.
        if (images.isEmpty())
            continue;
        QByteArrayList entries;
        for (const QByteArray& image : images)
            entries << entryText(image);
        text += "drive " + QByteArray::number(n) + " = " + entries.join(", ") + '\n';
    }
    return text;
}

std::optional<ApiError> DiskSets::parse(const QByteArray& text, DiskSet* set)
{
    // The pattern admits only drives 0 to 3, which keeps the array index below in range. All
    // behind the first "=" is captured, so an image name may itself hold a "=".
    static const QRegularExpression line(QStringLiteral("^\\s*drive\\s+([0-3])\\s*=(.*)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    // The lists are gathered here and copied to the caller only after the last line passed, so a
    // refused text leaves set->drives as it was.
    std::array<QList<QByteArray>, kDriveCount> drives;
    const QByteArrayList lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Trimming also takes off the carriage return of a file edited with CRLF line ends.
        const QByteArray raw = lines[i].trimmed();
        if (raw.isEmpty() || raw.startsWith('#'))
            continue;
        const auto refuse = [&](const QString& why) {
            return ApiError{409, QStringLiteral("Line %1 of the set file %2").arg(i + 1).arg(why)};
        };
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            return refuse(QStringLiteral("is not \"drive N = IMAGE, IMAGE, ...\" (N is 0 to 3)"));
        const int n = m.captured(1).toInt();
        // A non-empty list is enough to show that the drive was named before, because an accepted
        // line adds at least one image.
        if (!drives[size_t(n)].isEmpty())
            return refuse(QStringLiteral("names drive %1 a second time").arg(n));
        // Splitting comes before decoding, so a "%2C" inside a name is not taken for a separator.
        // An empty piece, as in "A,,B" or after a trailing comma, refuses the whole set.
        for (const QString& entry : m.captured(2).split(u',')) {
            const auto name = ImageLibrary::nameFromText(entry.trimmed());
            if (!name || name->isEmpty())
                return refuse(QStringLiteral("holds an image name that is empty or has a "
                                             "\"%\" that is not followed by two hex digits"));
            // The check runs on the decoded name, so that a character written as "%XX" is held to
            // the same rules as a plain one.
            if (const auto bad = ImageLibrary::checkName(*name))
                return refuse(QStringLiteral("names \"%1\", which is not an image of the "
                                             "library (%2): the set is refused")
                                  .arg(shownName(*name), bad->text));
            drives[size_t(n)] << *name;
        }
    }
    set->drives = drives;
    return std::nullopt;
}

QList<QByteArray> DiskSets::names() const
{
    QList<QByteArray> names;
    if (dirFd_ < 0)
        return names;
    // The folder is opened anew because closedir closes the descriptor it was given, and dirFd_
    // must stay open. A new open also starts at the first entry on each call, where a duplicate
    // would share its read position.
    const int fd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray file(e->d_name);
        // chopped must not take off more bytes than there are, hence the minimum for names shorter
        // than 4. A file called just ".set" leaves an empty name, which checkName refuses below.
        const QByteArray name = file.chopped(std::min<qsizetype>(file.size(), 4));
        if (!file.endsWith(kSuffix) || checkName(name))
            continue;
        // Links, folders and devices are left out, in line with read, which does not open a link
        // and takes regular files only.
        struct stat st {};
        if (::fstatat(dirFd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names << name;
    }
    ::closedir(dir);
    // readdir gives the entries in no useful order.
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

std::optional<ApiError> DiskSets::read(const QByteArray& name, DiskSet* set) const
{
    if (auto bad = checkName(name))
        return bad;
    if (dirFd_ < 0)
        return ApiError{503, problem_};
    // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO; the
    // regular-file test on the open descriptor then refuses it. Testing the descriptor and not the
    // name means that the file checked is the file read.
    const QByteArray file = name + kSuffix;
    // The file itself, never through a link.
    const int fd =
        ::openat(dirFd_, file.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT
                   ? ApiError{404, QStringLiteral("No set of that name")}
                   : ApiError{409, QStringLiteral("Cannot read the set: %1").arg(errnoText(errno))};
    struct stat st {};
    QByteArray text;
    std::optional<ApiError> error;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        error = ApiError{409, QStringLiteral("The set's file is not a regular file")};
    else if (st.st_size > kMaxFileBytes)
        error = ApiError{
            409, QStringLiteral("The set's file is larger than %1 bytes").arg(kMaxFileBytes)};
    else {
        text.resize(qsizetype(st.st_size));
        qsizetype got = 0;
        // A read may return fewer bytes than asked for, so it is repeated, also after a signal. If
        // the file shrank since fstat, the loop ends at 0 and the text is cut to what arrived.
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, size_t(text.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        text.truncate(got);
    }
    ::close(fd);
    if (error)
        return error;
    // The name comes from the file name and not from the comment line in the file, which parse
    // skips, so a renamed file is a renamed set.
    set->name = name;
    return parse(text, set);
}

std::optional<ApiError> DiskSets::write(const DiskSet& set, bool* replaced) const
{
    if (auto bad = checkName(set.name))
        return bad;
    // The images are held to the same rule that parse applies, so that a set which could not be
    // read back is refused before a file is made.
    for (const QList<QByteArray>& images : set.drives)
        for (const QByteArray& image : images)
            if (auto bad = ImageLibrary::checkName(image))
                return bad;
    if (dirFd_ < 0)
        return ApiError{503, problem_};
    const QByteArray text = format(set);
    QByteArray temp;
    int fd = -1;
    // O_EXCL makes the open fail if the temporary name is taken, and only that case earns another
    // random name, up to 16 tries. The file lies in the same folder as its target because a rename
    // cannot cross file systems.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != sizeof random)
            break;
        temp = ".set-" + QByteArray(reinterpret_cast<char*>(random), sizeof random).toHex();
        fd = ::openat(dirFd_, temp.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return ApiError{507, QStringLiteral("Cannot write the set: %1").arg(errnoText(errno))};
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    const int cause = errno;
    // The data must reach the disk before the rename gives it the set's name; otherwise a crash
    // could leave that name on an incomplete file in place of the old set. A failure in any step
    // skips the rename and removes the temporary file.
    const bool synced = written && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    const QByteArray file = set.name + kSuffix;
    struct stat st {};
    // This must be asked before the rename, after which the name exists in either case.
    const bool existed = ::fstatat(dirFd_, file.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!written || !synced || !closed ||
        ::renameat(dirFd_, temp.constData(), dirFd_, file.constData()) != 0) {
        const int why = written ? errno : cause;
        ::unlinkat(dirFd_, temp.constData(), 0);
        return ApiError{507, QStringLiteral("Cannot write the set: %1").arg(errnoText(why))};
    }
    ::fsync(dirFd_);
    if (replaced)
        *replaced = existed;
    return std::nullopt;
}

std::optional<ApiError> DiskSets::remove(const QByteArray& name) const
{
    if (auto bad = checkName(name))
        return bad;
    if (dirFd_ < 0)
        return ApiError{503, problem_};
    const QByteArray file = name + kSuffix;
    // The look-up does not follow links, so a dangling link still counts as present, and unlinkat
    // removes the link and not its target.
    struct stat st {};
    if (::fstatat(dirFd_, file.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return ApiError{404, QStringLiteral("No set of that name")};
    if (::unlinkat(dirFd_, file.constData(), 0) != 0)
        return ApiError{500, errnoText(errno)};
    return std::nullopt;
}

// --- order and suggestions ----------------------------------------------------------------

bool naturalLess(const QByteArray& a, const QByteArray& b)
{
    // The names without their extensions first, so "Game.dsk" comes before "Game 2.dsk".
    if (const int c = naturalCompare(stem(a), stem(b)))
        return c < 0;
    // Equal stems fall back to the whole names, so the extension decides.
    if (const int c = naturalCompare(a, b))
        return c < 0;
    // Names that differ only in case or leading zeros, such as "Disk 1" and "disk 01", are still
    // equal here. The byte order settles them and gives the sort one fixed result.
    return a < b;
}

DiskSet suggestedSet(const QByteArray& archiveName, QList<QByteArray> images)
{
    DiskSet set;
    // ".zip" is taken off in either case of letters. Leading dots go next, since checkName refuses
    // them: "..Games.zip" becomes "Games". A name with nothing left, or still not allowed, becomes
    // "disks".
    set.name = archiveName.toLower().endsWith(".zip") ? archiveName.chopped(4) : archiveName;
    while (set.name.startsWith('.'))
        set.name.remove(0, 1);
    if (DiskSets::checkName(set.name))
        set.name = "disks";
    std::sort(images.begin(), images.end(), naturalLess);
    set.drives[0] = images;
    return set;
}

// --- where the drives are -----------------------------------------------------------------

DriveSequences& DriveSequences::of(Server& server)
{
    // The object is a child of the server, so the server owns and deletes it, and later calls find
    // it again by its type.
    if (auto* sequences = server.findChild<DriveSequences*>(QString(), Qt::FindDirectChildrenOnly))
        return *sequences;
    return *new DriveSequences(&server);
}

const DriveSequences* DriveSequences::find(const Server& server)
{
    return server.findChild<DriveSequences*>(QString(), Qt::FindDirectChildrenOnly);
}

void DriveSequences::set(int n, const QByteArray& set, const QList<QByteArray>& images, int index)
{
    drives_[size_t(n)] = Position{set, images, index};
}

std::optional<DriveSequences::Position> DriveSequences::position(int n,
                                                                 const QByteArray& current) const
{
    // A copy: correcting the index below does not change the stored place. With images A, B, C and
    // index 0, a drive that now holds C is reported at index 2. The stored index matters when an
    // image occurs twice, as in A, B, A, where a search alone would give the first A.
    Position p = drives_[size_t(n)];
    if (p.images.size() < 2 || current.isEmpty())
        return std::nullopt;
    // The place it was left at, else the first place of that image.
    if (p.index < 0 || p.index >= p.images.size() || p.images[p.index] != current)
        p.index = int(p.images.indexOf(current));
    if (p.index < 0)
        return std::nullopt;
    return p;
}

std::optional<int> DriveSequences::step(int n, const QByteArray& current, int delta) const
{
    const auto p = position(n, current);
    if (!p)
        return std::nullopt;
    const int count = int(p->images.size());
    // The remainder of a negative number is negative in C++, so count is added before the second
    // remainder. With 4 images, index 0 and delta -1 give -1, then 3; index 3 and delta +1 give 0.
    return ((p->index + delta) % count + count) % count;
}

// --- loading ------------------------------------------------------------------------------

std::optional<ApiError> insertLibraryImage(Server& server, const ImageLibrary& library, int n,
                                           const QByteArray& name)
{
    // The drive takes the very file the library checked: no second look-up by path.
    ApiError error;
    bool readOnly = false;
    QString path;
    // The drive's stored sequence is not touched here. position works out the place from the image
    // held, so an insert by hand needs no update.
    const int fd = library.openForMount(name, &error, &readOnly, &path);
    if (fd < 0)
        return error;
    return insertOpened(server, n, fd, path);
}

SetLoad loadSet(Server& server, const ImageLibrary& library, const DiskSet& set)
{
    SetLoad load;
    struct Opened {
        int fd = -1;
        QString path;
        QByteArray image;
        int index = 0;
        std::optional<FileId> file;
    };
    // The images are opened before a drive is changed, because the ejects below compare the
    // identities of the open files.
    std::array<Opened, kDriveCount> opened;
    for (int n = 0; n < kDriveCount; ++n) {
        const QList<QByteArray>& images = set.drives[size_t(n)];
        std::optional<ApiError> first;
        for (int i = 0; i < images.size(); ++i) {
            // The loop runs on after an image was opened, so that missing names each absent image
            // of the set once. With A absent and B and C present, A is listed, B is opened with
            // index 1 and C is only looked up.
            if (!library.contains(images[i])) {
                if (!load.missing.contains(images[i]))
                    load.missing << images[i];
                continue;
            }
            if (opened[size_t(n)].fd >= 0)
                continue;
            ApiError error;
            bool readOnly = false;
            Opened& o = opened[size_t(n)];
            o.fd = library.openForMount(images[i], &error, &readOnly, &o.path);
            // The first error is kept, and a later image is still tried; the error is reported
            // only if none of them opens.
            if (o.fd < 0 && !first)
                first = error;
            o.image = images[i];
            o.index = i;
            o.file = FileId::ofDescriptor(o.fd);
        }
        if (!images.isEmpty() && opened[size_t(n)].fd < 0)
            load.failed << SetLoad::Failure{
                n, images.first(),
                first ? first->text : QStringLiteral("None of its images is in the library")};
    }
    // A disk that moves to another drive leaves its old one first, if that drive gets
    // a disk of its own.
    const MountedFiles mounted = server.mountedFiles();
    // If drives 0 and 1 are to swap disks, insertOpened would refuse the first insert because the
    // other drive still holds that image. Drive m is emptied only if it gets a different file
    // itself; if the set leaves it alone, it keeps its disk and the insert into drive n is
    // refused.
    for (int m = 0; m < kDriveCount; ++m) {
        if (opened[size_t(m)].fd < 0)
            continue;
        for (int n = 0; n < kDriveCount; ++n)
            if (n != m && opened[size_t(n)].fd >= 0 &&
                driveHolds(mounted, m, opened[size_t(n)].file) &&
                opened[size_t(m)].file != opened[size_t(n)].file) {
                server.ejectDisk(m);
                break;
            }
    }
    DriveSequences& sequences = DriveSequences::of(server);
    for (int n = 0; n < kDriveCount; ++n) {
        Opened& o = opened[size_t(n)];
        if (o.fd < 0)
            continue;
        // insertOpened has dealt with the descriptor in either case, so a refusal needs no close
        // here and the other drives still get their disks.
        if (auto refused = insertOpened(server, n, o.fd, o.path)) {
            load.failed << SetLoad::Failure{n, o.image, refused->text};
            continue;
        }
        load.inserted[size_t(n)] = o.image;
        // The whole list is recorded, absent images included, so that the index fits the set as
        // written.
        sequences.set(n, set.name, set.drives[size_t(n)], o.index);
    }
    return load;
}

DiskSet currentDrives(Server& server, const ImageLibrary& library, QList<int>* outside)
{
    DiskSet set;
    const DriveSequences& sequences = DriveSequences::of(server);
    for (int n = 0; n < kDriveCount; ++n) {
        const QString path = server.diskPath(n);
        if (path.isEmpty())
            continue;
        const QByteArray name = library.nameOfPath(path);
        if (name.isEmpty()) {
            if (outside)
                *outside << n;
            continue;
        }
        // A drive in a sequence gives back the full list, in its stored order and not starting
        // from the current image. With no sequence, or one of a single image, the image held is
        // the whole list.
        const auto position = sequences.position(n, name);
        set.drives[size_t(n)] = position ? position->images : QList<QByteArray>{name};
    }
    return set;
}

} // namespace halvex
