// /drives/N/insert, /eject, /protect and /files.
#include "control/ApiNames.h"
#include "control/ApiRequests.h"
#include "control/ControlApi.h"
#include "control/DiskContentsJson.h"
#include "control/DiskSets.h"
#include "control/ImageLibrary.h"
#include "server/Server.h"

#include <unistd.h>

namespace halvex {

namespace {

// The group takes any single path segment, so the handlers must check through driveNumber that it
// is a drive before they use it.
std::string drivePath(const char* action)
{
    return std::string(api::kDrives) + "/([^/]+)/" + action;
}

// Each check runs only if the one before it passed, and the failing one leaves its answer in
// refusal. The drive is touched only in replyOnMain, after the request has been found valid.
HttpReply insert(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto n = driveNumber(request, refusal);
    const auto body = n ? jsonBody(request, refusal) : std::nullopt;
    if (!body)
        return refusal;
    // toString gives an empty text for a value that is not a string, so the type is tested first
    // to answer with the real cause.
    if (!body->value(QLatin1String(api::kImage)).isString())
        return HttpReply::error(400, QStringLiteral("\"image\" must be the name of an image"));
    const auto name = imageName(body->value(QLatin1String(api::kImage)).toString(), refusal);
    if (!name)
        return refusal;
    return api.replyOnMain([&] {
        if (auto error = insertFromLibrary(api, *n, *name))
            return HttpReply::error(*error);
        // The drive is described in the same call that changed it, so the reply shows the state
        // after the insert.
        return HttpReply::json(200, api.driveObject(*n));
    });
}

HttpReply eject(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto n = driveNumber(request, refusal);
    if (!n)
        return refusal;
    // No test for a loaded disk comes first: the reply is the drive's state after the call.
    return api.replyOnMain([&] {
        api.server().ejectDisk(*n);
        return HttpReply::json(200, api.driveObject(*n));
    });
}

HttpReply protect(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto n = driveNumber(request, refusal);
    const auto body = n ? jsonBody(request, refusal) : std::nullopt;
    const auto on = body ? boolField(*body, api::kOn, refusal) : std::nullopt;
    if (!on)
        return refusal;
    // The tests and the change share one call on the main thread, so they are not split over
    // separate visits to it. Protection can be switched on for any loaded disk, but not off while
    // the image file is read-only.
    return api.replyOnMain([&] {
        Server& server = api.server();
        if (!server.isLoaded(*n))
            return HttpReply::error(409, QStringLiteral("There is no disk in drive %1").arg(*n));
        if (!*on && server.isReadOnly(*n))
            return HttpReply::error(409, QStringLiteral("The image file can only be read"));
        server.setWriteProtect(*n, *on);
        return HttpReply::json(200, api.driveObject(*n));
    });
}

HttpReply files(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto path = requestedDiskPath(api, request, refusal);
    if (!path)
        return refusal;
    // Only the path is fetched on the main thread. The image is read on the calling thread, so a
    // slow file does not hold up the main thread.
    const ImageContents contents = readImageContents(*path);
    if (!contents.error.isEmpty())
        return HttpReply::error(409, contents.error);
    return HttpReply::json(200, contentsJson(contents));
}

} // namespace

std::optional<QString> requestedDiskPath(ControlApi& api, const HttpRequest& request,
                                         HttpReply& refusal)
{
    const auto n = driveNumber(request, refusal);
    if (!n)
        return std::nullopt;
    QString path;
    // path is read right after this call, so onMain must have finished the function before it
    // returns. The path is a copy, and the drive may hold another disk by the time the caller uses
    // it.
    api.onMain([&] { path = api.server().diskPath(*n); });
    if (path.isEmpty()) {
        refusal = HttpReply::error(409, QStringLiteral("There is no disk in drive %1").arg(*n));
        return std::nullopt;
    }
    return path;
}

std::optional<ApiError> insertFromLibrary(ControlApi& api, int n, const QByteArray& name)
{
    return insertLibraryImage(api.server(), api.library(), n, name);
}

// The handlers keep a reference to api, which must therefore outlive the routes.
void addDriveRoutes(ApiRoutes& routes, ControlApi& api)
{
    routes.add("POST", drivePath(api::kInsert),
               [&api](const HttpRequest& r) { return insert(api, r); });
    routes.add("POST", drivePath(api::kEject),
               [&api](const HttpRequest& r) { return eject(api, r); });
    routes.add("POST", drivePath(api::kProtect),
               [&api](const HttpRequest& r) { return protect(api, r); });
    routes.add("GET", drivePath(api::kFiles),
               [&api](const HttpRequest& r) { return files(api, r); });
}

} // namespace halvex
