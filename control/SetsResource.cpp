// /sets: disk sets in the library (list, read, save, remove, load), and the next or
// previous image of a drive's sequence (/drives/N/next, /prev).
#include "control/ApiNames.h"
#include "control/ApiRequests.h"
#include "control/ControlApi.h"
#include "control/DiskSets.h"
#include "control/EventHub.h"
#include "control/ImageLibrary.h"
#include "server/Server.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace halvex {

namespace {

// The group takes one path segment without a slash, and setName() reads it as capture 0. kLoadSet
// is built from this string at start-up, so it has to stay below it.
const std::string kOneSet = std::string(api::kSets) + "/([^/]+)";
const std::string kLoadSet = kOneSet + "/" + api::kLoad;

QJsonArray textNames(const QList<QByteArray>& names)
{
    QJsonArray array;
    for (const QByteArray& name : names)
        array << ImageLibrary::textName(name);
    return array;
}

// Decodes the name in the path and then checks it against the rules for set names. On failure it
// returns nothing and leaves the answer in refusal, so a caller has only to return that.
std::optional<QByteArray> setName(const HttpRequest& request, HttpReply& refusal)
{
    const std::string& raw = request.capture(0);
    const auto name =
        ImageLibrary::nameFromText(QString::fromUtf8(raw.data(), qsizetype(raw.size())));
    if (!name) {
        refusal = HttpReply::error(400, QStringLiteral("A \"%\" in the set name is not followed "
                                                       "by two hex digits"));
        return std::nullopt;
    }
    if (auto bad = DiskSets::checkName(*name)) {
        refusal = HttpReply::error(*bad);
        return std::nullopt;
    }
    return name;
}

// A set that cannot be read still gets an entry, with its name and the error text, so one bad set
// does not hide the others. Every call reads all the sets again.
QJsonArray setList(ControlApi& api)
{
    QJsonArray list;
    for (const QByteArray& name : api.sets().names()) {
        DiskSet set;
        if (auto bad = api.sets().read(name, &set))
            list << QJsonObject{{QLatin1String(api::kName), ImageLibrary::textName(name)},
                                {QLatin1String(api::kError), bad->text}};
        else
            list << setObject(set, api.library());
    }
    return list;
}

// Tells the pages that the list changed.
void announce(ControlApi& api)
{
    // Building the list reads each set, so that work is skipped when nobody follows the event
    // stream.
    if (api.events().size() == 0)
        return;
    const QJsonObject event{{QLatin1String(api::kSetList), setList(api)}};
    api.events().send(api::kEventSets, QJsonDocument(event).toJson(QJsonDocument::Compact));
}

// The set is read on the calling thread, without replyOnMain, unlike saving and removing. The
// reply also names the images that the library lacks, which setObject works out anew each time.
HttpReply getSet(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto name = setName(request, refusal);
    if (!name)
        return refusal;
    DiskSet set;
    if (auto bad = api.sets().read(*name, &set))
        return HttpReply::error(*bad);
    return HttpReply::json(200, setObject(set, api.library()));
}

// The drives of a PUT's body: {"0": [IMAGE, ...], ...}.
std::optional<DiskSet> setFromBody(const QJsonValue& drives, HttpReply& refusal)
{
    // Stores the answer and returns nullopt, so each check below can refuse in a single return
    // statement.
    const auto refuse = [&](const QString& why) {
        refusal = HttpReply::error(400, why);
        return std::nullopt;
    };
    if (!drives.isObject())
        return refuse(QStringLiteral("\"drives\" must map drives (\"0\" to \"3\") to lists of "
                                     "image names"));
    DiskSet set;
    const QJsonObject object = drives.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool ok = false;
        const int n = it.key().toInt(&ok);
        // Comparing the key with the number's own text lets in one spelling only. "01" parses as 1
        // but is not "1", so it is refused; otherwise "1" and "01" could both add images to drive
        // 1.
        if (!ok || n < 0 || n >= kDriveCount || it.key() != QString::number(n))
            return refuse(
                QStringLiteral("There is no drive \"%1\"; the drives are 0 to 3").arg(it.key()));
        const QJsonValue images = it.value();
        if (!images.isArray())
            return refuse(QStringLiteral("Drive %1 needs a list of image names").arg(n));
        for (const QJsonValue& image : images.toArray()) {
            if (!image.isString())
                return refuse(QStringLiteral("Drive %1 needs a list of image names").arg(n));
            // imageName fills refusal itself, so the branch below returns nullopt directly and
            // keeps that more exact message.
            const auto name = imageName(image.toString(), refusal);
            if (!name)
                return std::nullopt;
            // Images are appended in the order of the list, and that order is kept in the set. A
            // name given twice is stored twice.
            set.drives[size_t(n)] << *name;
        }
    }
    // This catches both an empty object and one whose lists are all empty, such as {"0": []}.
    if (set.isEmpty())
        return refuse(QStringLiteral("A set needs at least one image"));
    return set;
}

// Saves a set under the name in the path, taken either from what the drives hold now or from the
// lists in the body. The name and the JSON are checked first, so a malformed request never reaches
// the main thread.
HttpReply putSet(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto name = setName(request, refusal);
    const auto body = name ? jsonBody(request, refusal) : std::nullopt;
    if (!body)
        return refusal;
    return api.replyOnMain([&] {
        std::optional<DiskSet> set;
        QList<int> outside;
        // A missing value, or one that is not a boolean, counts as false and leads to the lists in
        // the body. When it is true, any lists sent along are ignored.
        if (body->value(QLatin1String(api::kCurrent)).toBool()) {
            set = currentDrives(api.server(), api.library(), &outside);
            if (set->isEmpty())
                return HttpReply::error(409, QStringLiteral("No drive holds an image of the "
                                                            "library: there is nothing to save"));
        } else {
            set = setFromBody(body->value(QLatin1String(api::kSetDrives)), refusal);
            if (!set)
                return refusal;
        }
        // The name comes from the path alone; a name inside the body is not looked at.
        set->name = *name;
        bool replaced = false;
        if (auto bad = api.sets().write(*set, &replaced))
            return HttpReply::error(*bad);
        QJsonObject reply = setObject(*set, api.library());
        QJsonArray left;
        for (int n : outside)
            left << n;
        // Only currentDrives fills this list, so a set saved from the body reports an empty one.
        reply.insert(QLatin1String(api::kOutside), left);
        // The signal makes announce() read the sets again, so it has to follow the write; earlier,
        // the pages would get the old list. A failed write returns above and sends nothing.
        emit DriveSequences::of(api.server()).setsChanged();
        // 201 tells the client that the set is new, 200 that it took the place of one with the
        // same name.
        return HttpReply::json(replaced ? 200 : 201, reply);
    });
}

// Only a successful removal reaches the signal, so the pages get a new list just when something
// has changed. The reply has no body.
HttpReply removeSet(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto name = setName(request, refusal);
    if (!name)
        return refusal;
    return api.replyOnMain([&] {
        if (auto bad = api.sets().remove(*name))
            return HttpReply::error(*bad);
        emit DriveSequences::of(api.server()).setsChanged();
        return HttpReply::empty(204);
    });
}

// The set is read before the main thread is entered, so an unreadable one is refused with no drive
// touched. After that the answer is 200 even if some images are missing or fail to go in, so a
// client has to look at those lists to know whether the load was complete.
HttpReply load(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto name = setName(request, refusal);
    if (!name)
        return refusal;
    DiskSet set;
    if (auto bad = api.sets().read(*name, &set))
        return HttpReply::error(*bad);
    return api.replyOnMain([&] {
        const SetLoad done = loadSet(api.server(), api.library(), set);
        QJsonObject inserted;
        QJsonArray drives;
        // The reply describes every drive, including those the set did not change, while
        // "inserted" has an entry only for a drive that received an image.
        for (int n = 0; n < kDriveCount; ++n) {
            if (!done.inserted[size_t(n)].isEmpty())
                inserted.insert(QString::number(n),
                                ImageLibrary::textName(done.inserted[size_t(n)]));
            drives << api.driveObject(n);
        }
        QJsonArray failed;
        for (const SetLoad::Failure& f : done.failed)
            failed << QJsonObject{{QLatin1String(api::kDrive), f.drive},
                                  {QLatin1String(api::kImage), ImageLibrary::textName(f.image)},
                                  {QLatin1String(api::kError), f.reason}};
        return HttpReply::json(
            200, QJsonObject{{QLatin1String(api::kName), ImageLibrary::textName(*name)},
                             {QLatin1String(api::kInserted), inserted},
                             {QLatin1String(api::kMissing), textNames(done.missing)},
                             {QLatin1String(api::kFailed), failed},
                             {QLatin1String(api::kSetDrives), drives}});
    });
}

// Next (+1) or previous (-1) image of the drive's sequence, round from the end.
HttpReply step(ControlApi& api, const HttpRequest& request, int delta)
{
    HttpReply refusal;
    const auto n = driveNumber(request, refusal);
    if (!n)
        return refusal;
    return api.replyOnMain([&] {
        Server& server = api.server();
        // The place in the sequence is looked up from the image now in the drive, so a change made
        // by other means is taken into account.
        const QByteArray current = api.library().nameOfPath(server.diskPath(*n));
        DriveSequences& sequences = DriveSequences::of(server);
        const auto position = sequences.position(*n, current);
        const auto index = sequences.step(*n, current, delta);
        // Both are needed: index says which image comes next, and position holds the list it
        // points into. Without either there is nothing to step through, and the drive is left as
        // it is.
        if (!position || !index)
            return HttpReply::error(
                409, QStringLiteral("Drive %1 is not in a sequence of disks (load a set that "
                                    "gives it several images)")
                         .arg(*n));
        const QByteArray image = position->images[*index];
        // The library's status is kept and the text gains the place in the sequence, counted from
        // 1: index 1 of three images reads "disk 2 of 3".
        if (auto bad = insertLibraryImage(server, api.library(), *n, image))
            return HttpReply::error(bad->status, QStringLiteral("%1 (disk %2 of %3, \"%4\")")
                                                     .arg(bad->text)
                                                     .arg(*index + 1)
                                                     .arg(position->images.size())
                                                     .arg(ImageLibrary::textName(image)));
        // The new place is recorded only after the image went in. If the insertion is refused, the
        // return above leaves the sequence untouched by this call.
        sequences.set(*n, position->set, position->images, *index);
        return HttpReply::json(200, api.driveObject(*n));
    });
}

} // namespace

// Builds the JSON that the list, read and save replies share. Drives without images are left out,
// so a client must not expect all the keys. "missing" is checked against the library at the time
// of the call, and an image that several drives use is named there once.
QJsonObject setObject(const DiskSet& set, const ImageLibrary& library)
{
    QJsonObject drives;
    QList<QByteArray> missing;
    for (int n = 0; n < kDriveCount; ++n) {
        const QList<QByteArray>& images = set.drives[size_t(n)];
        if (images.isEmpty())
            continue;
        drives.insert(QString::number(n), textNames(images));
        for (const QByteArray& image : images)
            if (!library.contains(image) && !missing.contains(image))
                missing << image;
    }
    return QJsonObject{{QLatin1String(api::kName), ImageLibrary::textName(set.name)},
                       {QLatin1String(api::kSetDrives), drives},
                       {QLatin1String(api::kMissing), textNames(missing)}};
}

// The connection has api as its context object, so Qt drops it when api is destroyed. The route
// handlers have no such tie: they hold a plain reference, and api has to outlive them.
void addSetRoutes(ApiRoutes& routes, ControlApi& api)
{
    // Sets saved here or in the window reach every page.
    QObject::connect(&DriveSequences::of(api.server()), &DriveSequences::setsChanged, &api,
                     [&api] { announce(api); });
    routes.add("GET", api::kSets,
               [&api](const HttpRequest&) { return HttpReply::json(200, setList(api)); });
    routes.add("POST", kLoadSet, [&api](const HttpRequest& r) { return load(api, r); });
    routes.add("GET", kOneSet, [&api](const HttpRequest& r) { return getSet(api, r); });
    routes.add("PUT", kOneSet, [&api](const HttpRequest& r) { return putSet(api, r); });
    routes.add("DELETE", kOneSet, [&api](const HttpRequest& r) { return removeSet(api, r); });
    // The group captures the drive number, which step() gets through driveNumber(). Both routes
    // share that function and differ only in the sign of the last argument.
    const std::string drive = std::string(api::kDrives) + "/([^/]+)/";
    routes.add("POST", drive + api::kNext,
               [&api](const HttpRequest& r) { return step(api, r, 1); });
    routes.add("POST", drive + api::kPrev,
               [&api](const HttpRequest& r) { return step(api, r, -1); });
}

} // namespace halvex
