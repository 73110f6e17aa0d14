// /images/NAME/files/FILE and /drives/N/files/FILE: a file on a disk read out (bytes, text,
// or an OS-9 directory's entries); on the library's Disk BASIC images, files added,
// replaced, removed and renamed.
#include "control/ApiNames.h"
#include "control/ApiRequests.h"
#include "control/ControlApi.h"
#include "control/DiskContentsJson.h"
#include "control/ImageFileEdit.h"
#include "control/ImageLibrary.h"
#include "drives/formats/BasicText.h"
#include "drives/formats/DiskBasic.h"
#include "platform/NativePath.h"
#include "server/Server.h"

#include <QFile>
#include <QJsonArray>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace halvex {

namespace {

// Capture 1, the file's path, is (.+) here and so takes at least one character, slashes included:
// the routes that change a disk use this pattern and must always name a file.
const std::string kImageFile = std::string(api::kImages) + "/([^/]+)/" + api::kFiles + "/(.+)";
// An empty path names an OS-9 disk's root directory.
const std::string kImageFileOrRoot =
    std::string(api::kImages) + "/([^/]+)/" + api::kFiles + "/(.*)";
// Here the file part may be empty, as in kImageFileOrRoot, so a drive's root directory can be
// listed too.
const std::string kDriveFile = std::string(api::kDrives) + "/([^/]+)/" + api::kFiles + "/(.*)";

// The largest file a Disk BASIC disk holds: all 68 granules.
constexpr qint64 kMaxFileBytes = decb::kGranules * decb::kGranuleBytes;

// Captures arrive percent-decoded, so their bytes are read as UTF-8. The pattern lets slashes
// through, so an OS-9 path such as "CMDS/copy" comes as one string.
QString filePath(const HttpRequest& request)
{
    const std::string& raw = request.capture(1);
    return QString::fromUtf8(raw.data(), qsizetype(raw.size()));
}

// A file name a browser or a shell may take as it is: the last part of the path, with
// letters, digits, '.', '-' and '_' only (others become '_'), never starting with '.'.
std::string safeFileName(const QString& name)
{
    // With no '/' in the name lastIndexOf gives -1, and mid(0) keeps it all. "DOCS/my file.txt"
    // becomes "my_file.txt".
    std::string out;
    for (const QChar c : name.mid(name.lastIndexOf(u'/') + 1)) {
        const char16_t u = c.unicode();
        // The test is on UTF-16 units, so a character outside the basic plane turns into two '_'.
        // Quotes and line breaks are replaced as well, which keeps the quoted file name in
        // fileReply's header whole.
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                           (u >= '0' && u <= '9') || u == '.' || u == '-' || u == '_';
        out += plain ? char(u) : '_';
    }
    // Leading dots go after the replacement; a name such as ".." is then empty and becomes "file".
    while (!out.empty() && out.front() == '.')
        out.erase(0, 1);
    return out.empty() ? std::string("file") : out;
}

HttpReply fileReply(const HttpRequest& request, const QString& path, const FileRead& read)
{
    // NotAFile is an answer here, not a failure: the path led to a directory, whose entries are in
    // read.directory. It has to be handled before the general error test below, which would refuse
    // it.
    if (read.error == FileReadError::NotAFile) {
        QJsonArray files;
        for (const DiskFile& f : read.directory)
            files << fileJson(f);
        return HttpReply::json(200, QJsonObject{{QLatin1String(api::kDirectory),
                                                 path.isEmpty() ? QStringLiteral("/") : path},
                                                {QLatin1String(api::kFiles), files}});
    }
    if (read.error != FileReadError::None)
        return HttpReply::error(statusOf(read.error), read.problem);
    HttpReply reply;
    // The text form is built from the directory entry as well as the bytes. toStdString gives
    // UTF-8, which is what the content type promises.
    if (request.queryValue(api::kAsText) == "1") {
        reply.contentType = "text/plain; charset=utf-8";
        reply.body = fileText(read.entry, read.bytes).toStdString();
        return reply;
    }
    // The stored bytes go out unchanged, marked as an attachment so that a browser saves them
    // instead of showing them.
    reply.contentType = "application/octet-stream";
    reply.headers.emplace_back("Content-Disposition",
                               "attachment; filename=\"" + safeFileName(read.entry.name) + '"');
    reply.body = read.bytes.toStdString();
    return reply;
}

// Takes over fd and closes it on every path. The reply is built from what was read into memory, so
// the descriptor is not needed after readImageFile.
HttpReply readFromFd(const HttpRequest& request, int fd)
{
    const QString path = filePath(request);
    FileRead read;
    // There are two levels of failure: refused means the image could not be used at all, while
    // read.error, which fileReply handles, concerns the path inside it.
    const auto refused = readImageFile(fd, path, &read);
    ::close(fd);
    if (refused)
        return HttpReply::error(*refused);
    return fileReply(request, path, read);
}

HttpReply readFromImage(ControlApi& api, const HttpRequest& request)
{
    // The pattern used throughout these handlers: the helper returns nothing and fills refusal
    // when the request is wrong, and the handler sends that reply as it is.
    HttpReply refusal;
    const auto name = pathName(request, refusal);
    if (!name)
        return refusal;
    ApiError error;
    const int fd = api.library().openForReading(*name, &error);
    if (fd < 0)
        return HttpReply::error(error);
    return readFromFd(request, fd);
}

// Read from the image file itself, never through the CoCo's link: allowed at any time.
HttpReply readFromDrive(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto path = requestedDiskPath(api, request, refusal);
    if (!path)
        return refusal;
    // O_NONBLOCK keeps the open from hanging a worker if the path is a FIFO, and O_CLOEXEC keeps
    // the descriptor out of programs this process starts.
    const int fd = ::open(nativePath(*path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return HttpReply::error(409, QStringLiteral("The disk in the drive cannot be read"));
    return readFromFd(request, fd);
}

// A disk in a drive is the CoCo's while it is in.
HttpReply refuseDriveWrite(ControlApi& api, const HttpRequest& request)
{
    // Ends in a refusal whatever the drive's state; the checks only choose the reason: a bad drive
    // number, an empty drive, or a disk that must be ejected first.
    HttpReply refusal;
    const auto n = driveNumber(request, refusal);
    if (!n)
        return refusal;
    bool loaded = false;
    // The lambda writes to a local by reference and the result is read on the next line, so this
    // relies on onMain returning only after the lambda has run.
    api.onMain([&] { loaded = api.server().isLoaded(*n); });
    if (!loaded)
        return HttpReply::error(409, QStringLiteral("There is no disk in drive %1").arg(*n));
    return HttpReply::error(409, QString::fromLatin1(kEjectFirst));
}

// JSON numbers are doubles; a disk's byte count is far below 2^53 and stays exact.
QJsonObject editedJson(const QString& name, qint64 freeBytes)
{
    return QJsonObject{{QLatin1String(api::kName), name},
                       {QLatin1String(api::kFree), double(freeBytes)}};
}

// Whether the disk holds a file of that (normalized) name.
bool holds(const QByteArray& sectors, const QString& name)
{
    // Reads from the editor's copy in memory. The offset is 64-bit so that a large lsn cannot
    // wrap, and a sector must lie wholly inside: with 630 sectors, 629 is read and 630 fails.
    const SectorReader reader = [&sectors](uint32_t lsn, uint8_t* out) {
        const qint64 at = qint64(lsn) * kSectorBytes;
        if (at + kSectorBytes > sectors.size())
            return false;
        std::memcpy(out, sectors.constData() + at, kSectorBytes);
        return true;
    };
    // The division drops a partial sector at the end. Any error counts as not holding the file,
    // not just a missing name.
    return readDiskFile(reader, sectors.size() / kSectorBytes, name).error == FileReadError::None;
}

// What a PUT asks for, checked before its body is read.
struct FileAsked {
    QByteArray image;
    QString name;   // normalized: "NAME.EXT"
    int type = -1;  // -1: from the name and content
    int ascii = -1; // -1: from the type, or the name and content
    bool replace = false;
};

// Everything here comes from the path and query alone, which is why it can run before the body.
// The first thing wrong decides the refusal.
std::optional<FileAsked> askedFile(const HttpRequest& request, HttpReply& refusal)
{
    FileAsked asked;
    const auto image = pathName(request, refusal);
    if (!image)
        return std::nullopt;
    asked.image = *image;
    // An empty reason means the name is good and its normalized form has been written to
    // asked.name.
    const QString reason = checkDecbName(filePath(request), &asked.name);
    if (!reason.isEmpty()) {
        refusal = HttpReply::error(400, reason);
        return std::nullopt;
    }
    const std::string type = request.queryValue(api::kFileType);
    // The index in kFileTypes is the type number itself; kindFor relies on 0 being BASIC and 2
    // being machine code.
    for (int t = 0; t < 4; ++t)
        if (type == api::kFileTypes[t])
            asked.type = t;
    // An absent type leaves -1 and is fine; a word that matches none is refused instead of being
    // silently guessed.
    if (!type.empty() && asked.type < 0) {
        refusal = HttpReply::error(400, QStringLiteral("\"type\" must be basic, data, ml or text"));
        return std::nullopt;
    }
    const std::string ascii = request.queryValue(api::kAscii);
    // queryValue gives an empty string for an absent key and for "ascii=" alike, so both leave the
    // choice to kindFor.
    if (!ascii.empty() && ascii != "0" && ascii != "1") {
        refusal = HttpReply::error(400, QStringLiteral("\"ascii\" must be 0 or 1"));
        return std::nullopt;
    }
    asked.ascii = ascii.empty() ? -1 : ascii == "1";
    // Unlike the two values above, anything other than "1" simply means no.
    asked.replace = request.queryValue(api::kReplace) == "1";
    return asked;
}

// The kind a file is stored as: what was asked, the rest from its name and content.
DecbKind kindFor(const FileAsked& asked, const QByteArray& bytes)
{
    // Three layers, later ones winning: the default for the name and content, then the asked type,
    // then the asked ascii flag.
    DecbKind kind = defaultKind(asked.name, bytes);
    // The flag is worked out anew only if the type really changes. If the default is data and type
    // 2 is asked, ascii becomes false; with ascii=1 in the query as well, the last step makes it
    // true again.
    if (asked.type >= 0 && asked.type != kind.type) {
        kind.type = uint8_t(asked.type);
        // A BASIC program is ASCII unless tokenized; data and text are; code is not.
        kind.ascii = asked.type == 0 ? !isTokenizedBasic(bytes) : asked.type != 2;
    }
    if (asked.ascii >= 0)
        kind.ascii = asked.ascii == 1;
    return kind;
}

// A file's bytes as they arrive, kept in memory (at most a disk's worth), then added.
class FileUpload final : public BodySink {
public:
    FileUpload(std::shared_ptr<ImageFileEdit> edit, FileAsked asked)
        : edit_(std::move(edit)), asked_(std::move(asked))
    {
    }
    bool write(const char* data, size_t size) override
    {
        // Tested before appending, so bytes_ never passes the limit. After false the transport
        // calls finish with complete false.
        if (bytes_.size() + qint64(size) > kMaxFileBytes)
            return false;
        bytes_.append(data, qsizetype(size));
        return true;
    }
    HttpReply finish(bool complete) override
    {
        // Returns before edit is called, so a partial body never reaches the image.
        if (!complete)
            return HttpReply::error(400, QStringLiteral("The upload was cut off"));
        // The kind is judged on the bytes as sent; only then are line ends converted, and only for
        // ASCII files.
        const DecbKind kind = kindFor(asked_, bytes_);
        const QByteArray bytes = kind.ascii ? cocoLineEnds(bytes_) : bytes_;
        bool existed = false;
        const ImageFileEdit::Outcome done = edit_->edit(asked_.image, [&](DiskBasicEditor& editor) {
            // Looked up inside the edit, on the same sectors add will change, and before add,
            // after which the name would be there either way.
            existed = holds(editor.sectors(), asked_.name);
            return editor.add(asked_.name, bytes, kind, asked_.replace);
        });
        if (done.error)
            return HttpReply::error(*done.error);
        QJsonObject reply = editedJson(asked_.name, done.freeBytes);
        // The size after line-end conversion, which can differ from the number of bytes uploaded.
        reply.insert(QLatin1String(api::kSize), double(bytes.size()));
        // The mask keeps the index within the four type names.
        reply.insert(QLatin1String(api::kFileType), QLatin1String(api::kFileTypes[kind.type & 3]));
        reply.insert(QLatin1String(api::kAscii), kind.ascii);
        // 201 for a new file, 200 when one of that name was there before.
        return HttpReply::json(existed ? 200 : 201, reply);
    }

private:
    std::shared_ptr<ImageFileEdit> edit_;
    FileAsked asked_;
    QByteArray bytes_;
};

// Runs once the header is in. Returning a reply refuses the upload; returning a sink lets the body
// be read.
std::variant<HttpReply, std::unique_ptr<BodySink>>
startFileUpload(const std::shared_ptr<ImageFileEdit>& edit, const HttpRequest& request)
{
    HttpReply refusal;
    auto asked = askedFile(request, refusal);
    if (!asked)
        return refusal;
    // Said before the body is sent: no such image, or it is in a drive.
    if (auto refused = edit->precheck(asked->image))
        return HttpReply::error(*refused);
    // The sink shares ownership of edit because it outlives this call. The precheck reserves
    // nothing: finish goes through edit again and reports whatever has changed by then.
    return std::make_unique<FileUpload>(edit, std::move(*asked));
}

// The name goes to the editor as it was sent, without checkDecbName, and the reply repeats it in
// that form.
HttpReply removeFile(ImageFileEdit& edit, const HttpRequest& request)
{
    HttpReply refusal;
    const auto image = pathName(request, refusal);
    if (!image)
        return refusal;
    const QString name = filePath(request);
    const ImageFileEdit::Outcome done =
        edit.edit(*image, [&](DiskBasicEditor& editor) { return editor.remove(name); });
    if (done.error)
        return HttpReply::error(*done.error);
    return HttpReply::json(200, editedJson(name, done.freeBytes));
}

HttpReply renameFile(ImageFileEdit& edit, const HttpRequest& request)
{
    HttpReply refusal;
    const auto image = pathName(request, refusal);
    // The body is parsed only if the image name was good; otherwise both are empty and refusal
    // still holds pathName's answer, so one test covers both.
    const auto body = image ? jsonBody(request, refusal) : std::nullopt;
    if (!body)
        return refusal;
    const QJsonValue to = body->value(QLatin1String(api::kName));
    if (!to.isString())
        return HttpReply::error(400, QStringLiteral("\"name\" must be the file's new name"));
    QString normalized;
    // Only the new name is checked and normalized; the old one is passed on as sent.
    if (const QString reason = checkDecbName(to.toString(), &normalized); !reason.isEmpty())
        return HttpReply::error(400, reason);
    const QString from = filePath(request);
    const ImageFileEdit::Outcome done =
        edit.edit(*image, [&](DiskBasicEditor& editor) { return editor.rename(from, normalized); });
    if (done.error)
        return HttpReply::error(*done.error);
    return HttpReply::json(200, editedJson(normalized, done.freeBytes));
}

} // namespace

// The handlers hold api by reference, so it must outlive the routes. The edit object is shared by
// the image handlers and by uploads still running.
void addFileRoutes(ApiRoutes& routes, ControlApi& api)
{
    auto edit = std::make_shared<ImageFileEdit>(api);
    routes.add("GET", kImageFileOrRoot,
               [&api](const HttpRequest& r) { return readFromImage(api, r); });
    routes.add("DELETE", kImageFile, [edit](const HttpRequest& r) { return removeFile(*edit, r); });
    routes.add("POST", kImageFile, [edit](const HttpRequest& r) { return renameFile(*edit, r); });
    routes.addUpload(
        kImageFile, [edit](const HttpRequest& r) { return startFileUpload(edit, r); },
        std::uint64_t(kMaxFileBytes),
        QStringLiteral("The file is larger than a Disk BASIC disk holds (%1 bytes)")
            .arg(kMaxFileBytes));
    routes.add("GET", kDriveFile, [&api](const HttpRequest& r) { return readFromDrive(api, r); });
    for (const char* method : {"DELETE", "POST"})
        routes.add(method, kDriveFile,
                   [&api](const HttpRequest& r) { return refuseDriveWrite(api, r); });
    // The variant always holds a reply, never a sink, so a PUT to a drive is turned down without
    // its body being taken.
    routes.addUpload(kDriveFile, [&api](const HttpRequest& r) {
        return std::variant<HttpReply, std::unique_ptr<BodySink>>(refuseDriveWrite(api, r));
    });
}

} // namespace halvex
