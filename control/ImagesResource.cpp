// /images: the library's list, each image (read, store, delete), new images, contents.
#include "control/ApiNames.h"
#include "control/ApiRequests.h"
#include "control/ControlApi.h"
#include "control/DiskContentsJson.h"
#include "control/DiskSets.h"
#include "control/ImageFetch.h"
#include "control/ImageLibrary.h"
#include "control/ZipImport.h"
#include "drives/formats/DiskBasic.h"
#include "server/Server.h"

#include <QDateTime>
#include <QJsonArray>

#include <unistd.h>

namespace halvex {

namespace {

// A name never holds a '/': one with an encoded one is refused by the name rules.
const std::string kOneImage = std::string(api::kImages) + "/(.+)";
// The name here is a single path segment, whereas the pattern for one image takes slashes too and
// so also matches a path ending in the files segment.
const std::string kImageFiles = std::string(api::kImages) + "/([^/]+)/" + api::kFiles;
// Nine digits at most keep the number within an int: 999999999 is below 2147483647, so std::stoi
// in fetchState cannot overflow.
const std::string kOneFetch = std::string(api::kFetch) + "/([0-9]{1,9})";

HttpReply list(ControlApi& api)
{
    // The name in each drive, gathered in one step on the main thread; the folder is then read
    // without holding that thread up. If the step does not run, the names stay empty and match no
    // entry, so all images are listed as not inserted.
    std::array<QByteArray, kDriveCount> mounted;
    api.onMain([&] {
        for (int n = 0; n < kDriveCount; ++n)
            mounted[size_t(n)] = api.library().nameOfPath(api.server().diskPath(n));
    });
    QJsonArray list;
    for (const LibraryEntry& e : api.library().list()) {
        // Starts as JSON null, which is what an image in no drive reports. If two drives hold the
        // same name, the higher number wins.
        QJsonValue drive;
        for (int n = 0; n < kDriveCount; ++n)
            if (mounted[size_t(n)] == e.name)
                drive = n;
        list << QJsonObject{
            {QLatin1String(api::kName), ImageLibrary::textName(e.name)},
            {QLatin1String(api::kSize), double(e.size)},
            {QStringLiteral("modified"),
             QDateTime::fromSecsSinceEpoch(e.modified, Qt::UTC).toString(Qt::ISODate)},
            {QStringLiteral("drive"), drive}};
    }
    return HttpReply::json(200, list);
}

HttpReply download(ControlApi& api, const HttpRequest& request)
{
    // The pattern used by the handlers here: the helper returns nothing and fills refusal when the
    // request's name or body is unacceptable, and refusal is then the reply.
    HttpReply refusal;
    const auto name = pathName(request, refusal);
    if (!name)
        return refusal;
    ApiError error;
    qint64 size = 0;
    const int fd = api.library().openForReading(*name, &error, &size);
    if (fd < 0)
        return HttpReply::error(error.status, error.text);
    HttpReply reply;
    reply.contentType = "application/octet-stream";
    reply.headers.emplace_back("Content-Disposition", "attachment");
    // The descriptor goes with the reply and is not closed here: it has to stay open while the
    // body is sent. The size was taken from this same descriptor, so both describe one file.
    reply.fileFd = fd;
    reply.fileSize = size;
    return reply;
}

HttpReply remove(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto name = pathName(request, refusal);
    if (!name)
        return refusal;
    // Reading the request stays outside; only the comparison and the removal take up the main
    // thread.
    return api.replyOnMain([&] {
        // The drives' files compared and the name removed in one step on this thread, so
        // no insert comes between the two.
        if (auto error = api.library().remove(*name, api.server().mountedFiles()))
            return HttpReply::error(*error);
        return HttpReply::empty(204);
    });
}

HttpReply create(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto body = jsonBody(request, refusal);
    if (!body)
        return refusal;
    if (!body->value(QLatin1String(api::kName)).isString())
        return HttpReply::error(400, QStringLiteral("\"name\" must be the name of the new image"));
    const auto name = imageName(body->value(QLatin1String(api::kName)).toString(), refusal);
    if (!name)
        return refusal;
    const QJsonValue format = body->value(QLatin1String(api::kFormat));
    const bool decb = format.toString() == QStringLiteral("decb");
    // A missing format means "empty". An explicit null is not undefined and its string is empty,
    // so it is refused along with numbers and unknown words.
    if (!format.isUndefined() && !decb && format.toString() != QStringLiteral("empty"))
        return HttpReply::error(400, QStringLiteral("\"format\" must be \"empty\" or \"decb\""));
    // An empty image has no contents to get wrong, so the file is created directly under its name.
    // Both branches refuse a name that is taken: this one when creating the file, the other at the
    // rename.
    if (!decb) {
        if (auto error = api.library().create(*name))
            return HttpReply::error(error->status, error->text);
    } else {
        // Written aside and moved into place whole: never over a file, never half made.
        ApiError error;
        auto upload = api.library().startUpload(*name, &error);
        if (!upload)
            return HttpReply::error(error.status, error.text);
        const QByteArray disk = makeBlankDiskBasic();
        if (!upload->write(disk.constData(), size_t(disk.size())))
            return HttpReply::error(507, QStringLiteral("Cannot write the new image: ") +
                                             upload->error());
        if (auto refused = upload->commit(false, {})) // a new name: no drive can hold it
            return HttpReply::error(refused->status, refused->text);
    }
    return HttpReply::json(
        201, QJsonObject{{QLatin1String(api::kName), ImageLibrary::textName(*name)},
                         {QLatin1String(api::kSize), decb ? double(decb::kDiskBytes) : 0.0},
                         {QLatin1String(api::kFormat),
                          decb ? QStringLiteral("decb") : QStringLiteral("empty")}});
}

HttpReply contents(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto name = pathName(request, refusal);
    if (!name)
        return refusal;
    ApiError error;
    const int fd = api.library().openForReading(*name, &error);
    if (fd < 0)
        return HttpReply::error(error.status, error.text);
    // The contents are read into memory before the descriptor is closed, so the JSON below is
    // built without the file.
    const ImageContents contents = readImageContents(fd);
    ::close(fd);
    if (!contents.error.isEmpty())
        return HttpReply::error(409, contents.error);
    return HttpReply::json(200, contentsJson(contents));
}

// An upload into the library: a hidden file, moved into place when whole, and only when
// no drive holds the image by then. A zip archive (by its first bytes or its name) is not
// kept: its images are unpacked and go into the library instead.
class ImageUpload final : public BodySink {
public:
    ImageUpload(ControlApi& api, QByteArray name, bool replace,
                std::unique_ptr<ImageLibrary::Upload> upload)
        : api_(api), name_(std::move(name)), replace_(replace), upload_(std::move(upload))
    {
    }
    bool write(const char* data, size_t size) override
    {
        // Counts the bytes offered, and becomes the size reported once the whole body is stored.
        received_ += qint64(size);
        // The first four bytes may come in several pieces: after a piece of 1 byte, the next adds
        // at most 3. Later pieces leave the head as it is.
        if (head_.size() < 4)
            head_.append(data, qsizetype(std::min<size_t>(size, 4 - size_t(head_.size()))));
        // The comma expression records the outcome in failed_ and returns its opposite, so finish
        // can still tell a storage failure from a body that was cut off.
        return failed_ = !upload_->write(data, size), !failed_;
    }
    HttpReply finish(bool complete) override
    {
        // Tested before complete, because a failed write may itself have ended the body early; the
        // storage error is then the cause worth reporting.
        if (failed_)
            return HttpReply::error(
                507, QStringLiteral("The image could not be stored: %1").arg(upload_->error()));
        if (!complete)
            return HttpReply::error(400, QStringLiteral("The upload was cut off"));
        // Either sign is enough: an archive under an image's name is known by its first bytes, and
        // a file named as an archive goes to the unpacker even when its first bytes differ.
        if (ZipImport::hasZipMagic(head_.constData(), size_t(head_.size())) ||
            ZipImport::isZipName(name_))
            return unpack();
        // The body is already on disk by now, so the main thread has only the commit to do. The
        // existing name is judged here for good; the test in startUpload was only an early one.
        return api_.replyOnMain([&] {
            // The drives' files compared and the rename in one step on this thread: no
            // insert comes between them.
            if (auto e = upload_->commit(replace_, api_.server().mountedFiles()))
                return HttpReply::error(*e);
            return HttpReply::json(
                201, QJsonObject{{QLatin1String(api::kName), ImageLibrary::textName(name_)},
                                 {QLatin1String(api::kSize), double(received_)}});
        });
    }

private:
    HttpReply unpack()
    {
        // The body was never held in memory, so the archive is read back from the temporary file.
        // That file must still exist here, which is why the upload is reset only after unpacking.
        const int fd = upload_->openForReading();
        if (fd < 0)
            return HttpReply::error(500, QStringLiteral("The archive cannot be read back"));
        std::vector<ZipImport::Image> images;
        // Unpacking runs on the calling thread, since it can take long; only the commit of the
        // finished images goes to the main thread. The upload limit is passed on to the unpacker.
        const auto refused = ZipImport::unpack(fd, api_.library(), api_.maxUpload(), &images);
        ::close(fd);
        // Destroying the upload deletes the hidden file. finish must not touch upload_ after this.
        upload_.reset(); // the archive itself is not kept
        if (refused)
            return HttpReply::error(*refused);
        return api_.replyOnMain([&] {
            // Replacing and the drives' files follow the same rules as for a single image,
            // compared in the same main-thread step as the commit.
            if (auto e = ZipImport::commit(images, api_.library(), replace_,
                                           api_.server().mountedFiles()))
                return HttpReply::error(*e);
            QJsonArray names;
            QList<QByteArray> stored;
            for (const ZipImport::Image& i : images) {
                names << ImageLibrary::textName(i.name);
                stored << i.name;
            }
            // Besides the full list, the first image fills the name and size that a plain upload
            // returns, so a client that knows only those still gets a usable image. The list must
            // not be empty here.
            QJsonObject reply{{QLatin1String(api::kImageNames), names},
                              {QLatin1String(api::kName), names.first()},
                              {QLatin1String(api::kSize), double(images.front().size)}};
            // Several disks of one program: offered as a set, in the order a person
            // would take them.
            if (stored.size() > 1)
                reply.insert(QLatin1String(api::kSet),
                             setObject(suggestedSet(name_, stored), api_.library()));
            return HttpReply::json(201, reply);
        });
    }

    ControlApi& api_;
    // The name from the request: the image's own name, or for an archive the one the suggested set
    // is built from.
    QByteArray name_;
    bool replace_;
    // Owns the hidden file until it is committed or reset. If the sink is dropped halfway, the
    // file goes with it.
    std::unique_ptr<ImageLibrary::Upload> upload_;
    QByteArray head_; // the first bytes, to know an archive
    qint64 received_ = 0;
    bool failed_ = false;
};

// Returns either a refusal, given before any of the body is stored, or the sink that takes the
// body.
std::variant<HttpReply, std::unique_ptr<BodySink>> startUpload(ControlApi& api,
                                                               const HttpRequest& request)
{
    HttpReply refusal;
    const auto name = pathName(request, refusal);
    if (!name)
        return refusal;
    const bool replace = request.queryValue(api::kReplace) == "1";
    // Spares the client sending a whole body that would be refused at the end. A zip name is let
    // through because the archive is never stored under it; the names of its images are known only
    // after unpacking.
    if (!replace && !ZipImport::isZipName(*name) && api.library().contains(*name))
        return HttpReply::error(
            409, QStringLiteral("An image of that name exists (add ?replace=1 to replace it)"));
    ApiError error;
    auto upload = api.library().startUpload(*name, &error);
    if (!upload)
        return HttpReply::error(error.status, error.text);
    return std::make_unique<ImageUpload>(api, *name, replace, std::move(upload));
}

// POST /images/fetch {"url", "name"?, "insert"?}: answers 202 with the job at once; its
// progress and its end go out as fetch events, and GET /images/fetch/ID gives them too.
HttpReply fetch(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto body = jsonBody(request, refusal);
    if (!body)
        return refusal;
    ImageFetcher::Request fetch;
    const QJsonValue url = body->value(QLatin1String(api::kUrl));
    if (!url.isString())
        return HttpReply::error(400, QStringLiteral("\"url\" must be an http or https link"));
    fetch.url = QUrl(url.toString(), QUrl::StrictMode);
    const QJsonValue name = body->value(QLatin1String(api::kName));
    // Null counts the same as a missing name. With neither, fetch.name is left as it was
    // constructed.
    if (!name.isUndefined() && !name.isNull()) {
        if (!name.isString())
            return HttpReply::error(400, QStringLiteral("\"name\" must be the image's name"));
        const auto checked = imageName(name.toString(), refusal);
        if (!checked)
            return refusal;
        fetch.name = *checked;
    }
    const QJsonValue drive = body->value(QLatin1String(api::kInsertDrive));
    if (!drive.isUndefined() && !drive.isNull()) {
        // toInt gives the default of -1 for anything but a whole number, so 1.5 and "1" both end
        // in the refusal, while 2 passes with kDriveCount above it.
        const int n = drive.toInt(-1);
        if (!drive.isDouble() || n < 0 || n >= kDriveCount || drive.toDouble() != n)
            return HttpReply::error(400, QStringLiteral("\"insert\" must be a drive, 0 to 3"));
        fetch.insert = n;
    }
    // The job is started and its state read in one step on the main thread, so the 202 describes
    // the job as it began, with no other work of that thread in between.
    return api.replyOnMain([&] {
        int id = 0;
        if (auto error = api.fetcher().start(fetch, &id))
            return HttpReply::error(*error);
        return HttpReply::json(202, api.fetcher().state(id));
    });
}

HttpReply fetchState(ControlApi& api, const HttpRequest& request, bool cancel)
{
    // The route's pattern admits only one to nine digits, so the conversion cannot throw.
    const int id = std::stoi(request.capture(0));
    return api.replyOnMain([&] {
        if (cancel && !api.fetcher().cancel(id))
            return HttpReply::error(404, QStringLiteral("There is no fetch %1").arg(id));
        // Read after a cancel too, so DELETE answers with the job's state as the cancel left it.
        // An empty object means the number is not known.
        const QJsonObject state = api.fetcher().state(id);
        if (state.isEmpty())
            return HttpReply::error(404, QStringLiteral("There is no fetch %1").arg(id));
        return HttpReply::json(200, state);
    });
}

} // namespace

// The handlers keep a reference to api, which must outlive the routes.
void addImageRoutes(ApiRoutes& routes, ControlApi& api)
{
    // Before the image's own routes, which would take these paths as names.
    routes.add("POST", api::kFetch, [&api](const HttpRequest& r) { return fetch(api, r); });
    routes.add("GET", kOneFetch,
               [&api](const HttpRequest& r) { return fetchState(api, r, false); });
    routes.add("DELETE", kOneFetch,
               [&api](const HttpRequest& r) { return fetchState(api, r, true); });
    routes.add("GET", api::kImages, [&api](const HttpRequest&) { return list(api); });
    routes.add("POST", api::kImages, [&api](const HttpRequest& r) { return create(api, r); });
    // Added before the pattern for one image, which would also match this path and take
    // "a.dsk/files" as the image's name.
    routes.add("GET", kImageFiles, [&api](const HttpRequest& r) { return contents(api, r); });
    routes.add("GET", kOneImage, [&api](const HttpRequest& r) { return download(api, r); });
    routes.add("DELETE", kOneImage, [&api](const HttpRequest& r) { return remove(api, r); });
    // Registered as an upload: the handler is called with the request and hands back a sink for
    // the body, where the other routes return a finished reply.
    routes.addUpload(kOneImage, [&api](const HttpRequest& r) { return startUpload(api, r); });
}

} // namespace halvex
