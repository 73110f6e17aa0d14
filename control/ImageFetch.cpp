/*
 * Downloads images over http and https into the library as jobs driven by Qt's signals. start
 * makes a Job and get sends its request; the reply's signals then lead through headers, which
 * picks a name and opens the upload, body, which writes to it, and finished, which hands over to
 * commit or takeArchive and then insertAndEnd. A redirect goes from finished back to get with the
 * same Job. Success, failure, stall and cancel end in end, which leaves the Job in jobs_ until
 * prune drops it. Since one handler may end the job inside another, callers check state again
 * before going on.
 */
#include "control/ImageFetch.h"

#include "control/ApiNames.h"
#include "control/ControlApi.h"
#include "control/EventHub.h"
#include "control/ImageLibrary.h"
#include "control/ZipImport.h"
#include "server/Server.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>

#include <unistd.h>

namespace halvex {

// The signal handlers hold a reference to this object, so it must stay at one address and may be
// destroyed only after end has cut its reply off and stopped its timer.
struct ImageFetcher::Job {
    int id = 0;
    Request request;
    QUrl url; // the one asked for now, after any redirects
    int redirects = 0;
    QPointer<QNetworkReply> reply;
    bool headersSeen = false;
    bool redirecting = false;
    std::unique_ptr<ImageLibrary::Upload> upload;
    QByteArray name;
    QByteArray head; // the body's first bytes, to know an archive
    qint64 bytes = 0;
    qint64 total = -1; // the Content-Length, when the server gives one
    // Compared by address, not by text, so it may only be set from the api constants themselves.
    const char* state = api::kFetchRunning;
    QString error;
    QString tlsError;
    QTimer stall;
    QElapsedTimer lastEvent;
};

namespace {

bool webScheme(const QUrl& url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// The file name a Content-Disposition header gives (filename="..." or filename=...).
QByteArray dispositionName(const QByteArray& header)
{
    for (QByteArray part : header.split(';')) {
        part = part.trimmed();
        if (!part.toLower().startsWith("filename="))
            continue;
        // 9 is the length of "filename=". With attachment; filename="disk.iso" the second part
        // matches and gives disk.iso without its quotes. A "filename*=" part does not match.
        QByteArray value = part.mid(9).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

// The last part of a path, the only part of a server's name for the file that is taken.
QByteArray lastComponent(const QByteArray& path)
{
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole text; a path that ends in a
    // slash gives an empty name.
    return path.mid(path.lastIndexOf('/') + 1);
}

} // namespace

ImageFetcher::ImageFetcher(ControlApi& api, int timeoutSeconds)
    : api_(api), timeoutMs_(timeoutSeconds * 1000),
      network_(std::make_unique<QNetworkAccessManager>())
{
    // Redirects are followed by hand in finished, so that every hop is counted and its scheme
    // checked.
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ImageFetcher::~ImageFetcher()
{
    // Ending the running jobs sends events through api_, so the ControlApi and its event hub must
    // still be alive here.
    cancelAll();
}

// Only a refusal of the request itself is returned. What goes wrong once the job exists is told by
// its state and events.
std::optional<ApiError> ImageFetcher::start(const Request& request, int* id)
{
    if (!request.url.isValid() || !webScheme(request.url) || request.url.host().isEmpty())
        return ApiError{400, QStringLiteral("\"url\" must be an http or https link")};
    // jobs_ holds ended jobs too, so the running ones are counted by state rather than by the
    // map's size.
    int running = 0;
    for (const auto& [n, job] : jobs_)
        running += job->state == api::kFetchRunning;
    if (running >= kMaxRunning)
        return ApiError{429,
                        QStringLiteral("%1 fetches are running; wait for one to end").arg(running)};
    auto job = std::make_unique<Job>();
    job->id = nextId_++;
    job->request = request;
    job->stall.setSingleShot(true);
    // The reference is to the heap object, which does not move when the pointer to it is moved
    // into the map below.
    Job& j = *job;
    connect(&job->stall, &QTimer::timeout, this, [this, &j] {
        end(j, api::kFetchFailed,
            QStringLiteral("The transfer stalled: no data for %1 seconds").arg(timeoutMs_ / 1000));
    });
    // The job must be in the map before send, which looks it up again by its number through state.
    jobs_.emplace(job->id, std::move(job));
    *id = j.id;
    get(j, request.url);
    send(j);
    prune();
    return std::nullopt;
}

void ImageFetcher::get(Job& job, const QUrl& url)
{
    job.url = url;
    // What belongs to a single reply starts afresh on each hop; the redirect count goes on.
    job.headersSeen = job.redirecting = false;
    job.tlsError.clear();
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // Bytes as sent: nothing unpacked on the way in, so the bound counts what is stored.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("halvex"));
    QNetworkReply* reply = network_->get(request);
    job.reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, &job] { headers(job); });
    connect(reply, &QNetworkReply::readyRead, this, [this, &job] { body(job); });
    connect(reply, &QNetworkReply::finished, this, [this, &job] { finished(job); });
    // The errors are only noted, not ignored, so Qt still fails the reply and finished puts these
    // texts in its message.
    connect(reply, &QNetworkReply::sslErrors, this, [&job](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& e : errors)
            texts << e.errorString();
        job.tlsError = texts.join(QStringLiteral("; "));
    });
    job.stall.start(timeoutMs_);
}

// Runs once per reply in effect: called by the signal, by body and by finished, whichever first
// finds a status. After it the job is either ended, redirecting, or has an open upload.
void ImageFetcher::headers(Job& job)
{
    if (job.headersSeen || job.state != api::kFetchRunning)
        return;
    QNetworkReply* reply = job.reply;
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status yet: headersSeen stays false, so a later call tries again.
    if (!code.isValid())
        return;
    job.headersSeen = true;
    job.stall.start(timeoutMs_);
    const int status = code.toInt();
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        job.redirecting = true; // its body is not the image; finished follows the link
        return;
    }
    if (status < 200 || status > 299) {
        end(job, api::kFetchFailed,
            QStringLiteral("The server answered HTTP %1 %2")
                .arg(status)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
                .trimmed());
        return;
    }
    const qint64 max = api_.maxUpload();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) {
        job.total = length.toLongLong();
        // Refused before any of the body is stored. A length equal to the limit passes.
        if (job.total > max) {
            end(job, api::kFetchFailed,
                QStringLiteral("The image is too large: the server says %1 bytes, more than the "
                               "limit of %2 bytes")
                    .arg(job.total)
                    .arg(max));
            return;
        }
    }
    ImageLibrary& library = api_.library();
    QByteArray name = job.request.name;
    if (name.isEmpty())
        name = lastComponent(
            dispositionName(reply->rawHeader(QByteArrayLiteral("Content-Disposition"))));
    // The last part is cut off while still encoded and decoded afterwards: /images/my%20disk.iso
    // gives "my disk.iso".
    if (name.isEmpty())
        name = QUrl::fromPercentEncoding(lastComponent(job.url.path(QUrl::FullyEncoded).toUtf8()))
                   .toUtf8();
    if (name.isEmpty() || ImageLibrary::checkName(name)) {
        end(job, api::kFetchFailed,
            QStringLiteral("The link gives no usable file name; give the image a name"));
        return;
    }
    if (library.contains(name)) {
        end(job, api::kFetchFailed,
            QStringLiteral("An image named \"%1\" is in the library already; give another name")
                .arg(ImageLibrary::textName(name)));
        return;
    }
    ApiError error;
    job.upload = library.startUpload(name, &error);
    if (!job.upload) {
        end(job, api::kFetchFailed, error.text);
        return;
    }
    job.name = name;
    send(job);
}

void ImageFetcher::body(Job& job)
{
    if (job.state != api::kFetchRunning)
        return;
    QNetworkReply* reply = job.reply;
    // The upload is opened by headers, so it has to run before the first write.
    if (!job.headersSeen)
        headers(job);
    if (job.state != api::kFetchRunning)
        return;
    job.stall.start(timeoutMs_);
    // A redirect's body is read and dropped, so it counts neither towards bytes nor towards the
    // limit.
    if (job.redirecting) {
        reply->readAll();
        return;
    }
    const qint64 max = api_.maxUpload();
    while (reply->bytesAvailable() > 0) {
        const QByteArray data = reply->read(64 * 1024);
        job.bytes += data.size();
        // Bounded while it comes: a body with no length, or chunks past the limit.
        if (job.bytes > max) {
            end(job, api::kFetchFailed,
                QStringLiteral("The image is too large: more than the limit of %1 bytes").arg(max));
            return;
        }
        // Gathers four bytes however the pieces fall: after a first piece of 3 bytes, 1 more is
        // taken from the next.
        if (job.head.size() < 4)
            job.head += data.left(4 - job.head.size());
        if (!job.upload->write(data.constData(), size_t(data.size()))) {
            end(job, api::kFetchFailed,
                QStringLiteral("The image could not be stored: %1").arg(job.upload->error()));
            return;
        }
    }
    // Only progress is held back this way; a change of state calls send directly.
    if (!job.lastEvent.isValid() || job.lastEvent.elapsed() >= kProgressMs)
        send(job);
}

// The order of the checks decides the message: HTTP status first, then redirect, network error,
// and last whether the body is whole.
void ImageFetcher::finished(Job& job)
{
    if (job.state != api::kFetchRunning)
        return;
    headers(job); // an HTTP status says more than the reply's error
    if (job.state != api::kFetchRunning)
        return;
    QNetworkReply* reply = job.reply;
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError && job.redirecting) {
        const QUrl target =
            job.url.resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
        // get puts a new reply in job.reply, so the old one is let go here, while it is still at
        // hand.
        reply->disconnect(this);
        reply->deleteLater();
        // Counted before the test: the fifth redirect is followed, the sixth ends the job.
        if (++job.redirects > kMaxRedirects)
            end(job, api::kFetchFailed,
                QStringLiteral("The link redirects more than %1 times").arg(kMaxRedirects));
        else if (!webScheme(target))
            end(job, api::kFetchFailed,
                QStringLiteral("The link redirects to %1, which is not an http or https link")
                    .arg(target.toDisplayString()));
        else
            get(job, target);
        return;
    }
    if (error != QNetworkReply::NoError) {
        const QString host = job.url.host();
        QString text;
        if (error == QNetworkReply::HostNotFoundError)
            text = QStringLiteral("Host not found: %1").arg(host);
        else if (error == QNetworkReply::ConnectionRefusedError)
            text = QStringLiteral("%1 refused the connection").arg(host);
        else if (!job.tlsError.isEmpty() || error == QNetworkReply::SslHandshakeFailedError)
            text = QStringLiteral("TLS failure with %1: %2")
                       .arg(host, job.tlsError.isEmpty() ? reply->errorString() : job.tlsError);
        else
            text = QStringLiteral("The download failed: %1").arg(reply->errorString());
        end(job, api::kFetchFailed, text);
        return;
    }
    body(job); // anything still waiting
    if (job.state != api::kFetchRunning)
        return;
    if (!job.upload) {
        end(job, api::kFetchFailed, QStringLiteral("The server sent no image"));
        return;
    }
    // With no Content-Length total is -1 and this test is passed over.
    if (job.total >= 0 && job.bytes < job.total) {
        end(job, api::kFetchFailed,
            QStringLiteral("The download was cut off after %1 of %2 bytes")
                .arg(job.bytes)
                .arg(job.total));
        return;
    }
    // A zip file begins with its first entry's header or, when it has no entries, with its end
    // record. The bytes decide, not the file name.
    if (job.head.startsWith("PK\x03\x04") || job.head.startsWith("PK\x05\x06"))
        takeArchive(job);
    else
        commit(job);
}

// A zip archive's images go into the library as an upload's do; the archive is not kept.
// The first image (of several, none goes into a drive) names the job.
void ImageFetcher::takeArchive(Job& job)
{
    // The upload must stay until unpack has read the file; the reset below then gives up the
    // archive, which was never committed.
    const int fd = job.upload->openForReading();
    std::vector<ZipImport::Image> images;
    std::optional<ApiError> refused =
        fd < 0 ? std::optional<ApiError>(
                     ApiError{500, QStringLiteral("The archive cannot be read back")})
               : ZipImport::unpack(fd, api_.library(), api_.maxUpload(), &images);
    if (fd >= 0)
        ::close(fd);
    job.upload.reset();
    if (!refused)
        refused = ZipImport::commit(images, api_.library(), false, api_.server().mountedFiles());
    if (refused)
        return end(job, api::kFetchFailed, refused->text);
    // front() needs at least one image in the list once nothing was refused.
    job.name = images.front().name;
    // Also takes the drive out of the job's state: an archive of 3 images asked into drive 0 ends
    // as done with no drive shown.
    if (images.size() > 1)
        job.request.insert = -1;
    insertAndEnd(job);
}

void ImageFetcher::commit(Job& job)
{
    // The drives' files compared and the rename in one step on this thread.
    if (auto error = job.upload->commit(false, api_.server().mountedFiles())) {
        end(job, api::kFetchFailed, error->text);
        return;
    }
    // Already moved into place, so end has no upload left to discard.
    job.upload.reset();
    insertAndEnd(job);
}

void ImageFetcher::insertAndEnd(Job& job)
{
    if (job.request.insert >= 0)
        if (auto error = insertFromLibrary(api_, job.request.insert, job.name)) {
            // The job counts as failed though the image stays in the library; the text says both.
            end(job, api::kFetchFailed,
                QStringLiteral("%1 is in the library, but not in drive %2: %3")
                    .arg(ImageLibrary::textName(job.name))
                    .arg(job.request.insert)
                    .arg(error->text));
            return;
        }
    end(job, api::kFetchDone);
}

// The single way out of the running state. It does not erase the job, so callers' references and
// loops over jobs_ stay valid, but the upload is gone and callers must return.
void ImageFetcher::end(Job& job, const char* state, const QString& error)
{
    job.state = state;
    job.error = error;
    job.stall.stop();
    if (job.reply) {
        // Disconnected first, because abort emits finished, which would otherwise come back into
        // this job. deleteLater, because this may be running inside one of the reply's own
        // signals.
        job.reply->disconnect(this);
        job.reply->abort();
        job.reply->deleteLater();
    }
    job.upload.reset(); // a file not moved into place is removed
    send(job);
}

bool ImageFetcher::cancel(int id)
{
    const auto it = jobs_.find(id);
    if (it == jobs_.end())
        return false;
    // A job that has already ended keeps its outcome, and the answer is still true.
    if (it->second->state == api::kFetchRunning)
        end(*it->second, api::kFetchCancelled, QStringLiteral("The fetch was cancelled"));
    return true;
}

void ImageFetcher::cancelAll()
{
    for (auto& [id, job] : jobs_)
        if (job->state == api::kFetchRunning)
            end(*job, api::kFetchCancelled, QStringLiteral("The server is stopping"));
}

QJsonObject ImageFetcher::state(int id) const
{
    const auto it = jobs_.find(id);
    if (it == jobs_.end())
        return {};
    const Job& job = *it->second;
    // The link is the one first asked for, not a redirect's target. An unknown total is sent as
    // null, and the name appears only once an upload was opened under it.
    QJsonObject o{{QLatin1String(api::kId), job.id},
                  {QLatin1String(api::kUrl), job.request.url.toString()},
                  {QLatin1String(api::kBytes), double(job.bytes)},
                  {QLatin1String(api::kTotal), job.total < 0 ? QJsonValue() : double(job.total)},
                  {QLatin1String(api::kState), QLatin1String(job.state)}};
    if (!job.name.isEmpty())
        o.insert(QLatin1String(api::kName), ImageLibrary::textName(job.name));
    if (job.request.insert >= 0)
        o.insert(QLatin1String(api::kDrive), job.request.insert);
    if (!job.error.isEmpty())
        o.insert(QLatin1String(api::kError), job.error);
    return o;
}

void ImageFetcher::send(Job& job)
{
    // Restarted even when no event goes out, so the progress interval runs the same either way.
    job.lastEvent.start();
    if (api_.events().size() != 0)
        api_.events().send(api::kEventFetch,
                           QJsonDocument(state(job.id)).toJson(QJsonDocument::Compact));
}

// Ended jobs beyond kKeptEnded go, the oldest first.
void ImageFetcher::prune()
{
    int ended = 0;
    for (const auto& [id, job] : jobs_)
        ended += job->state != api::kFetchRunning;
    // The map is ordered by number, so the oldest are those started first, not ended first. With
    // 34 ended jobs the two lowest numbered ended ones go and running ones are stepped over. As
    // only start calls this, up to 36 jobs can be held: 32 ended and 4 that were running.
    for (auto it = jobs_.begin(); it != jobs_.end() && ended > kKeptEnded;)
        if (it->second->state != api::kFetchRunning) {
            it = jobs_.erase(it);
            --ended;
        } else {
            ++it;
        }
}

} // namespace halvex
