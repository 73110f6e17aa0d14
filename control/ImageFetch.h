#pragma once

#include "control/ApiError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <map>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace halvex {

class ControlApi;

// Images fetched from a link into the library, each as a job with a number. The body goes
// into the library the way an upload does (a hidden file, moved into place when whole,
// checked against the drives), then into a drive when one was asked for. http and https
// only, at most kMaxRedirects redirects (each to http or https), MaxUpload bytes by the
// Content-Length and while the body comes, and no byte for the fetch timeout ends it.
// Each change of a job goes out as a fetch event. Lives on the ControlApi's thread.
class ImageFetcher final : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRedirects = 5;
    static constexpr int kMaxRunning = 4;   // fetches at the same time
    static constexpr int kKeptEnded = 32;   // ended jobs GET still answers for
    static constexpr int kProgressMs = 200; // progress events at most this often

    struct Request {
        QUrl url;
        QByteArray name; // empty: from the server's file name or the link's last part
        int insert = -1; // a drive, or -1
    };

    ImageFetcher(ControlApi& api, int timeoutSeconds);
    ~ImageFetcher() override;

    // Checks the request and starts it: the job's number, or why it was refused.
    std::optional<ApiError> start(const Request& request, int* id);
    // Ends a running job; false when there is no job of that number.
    bool cancel(int id);
    // The job as its events show it; an empty object when there is none.
    QJsonObject state(int id) const;
    // Ends every job (the API stops).
    void cancelAll();

private:
    struct Job;
    void get(Job& job, const QUrl& url);
    void headers(Job& job);
    void body(Job& job);
    void finished(Job& job);
    void end(Job& job, const char* state, const QString& error = {});
    void commit(Job& job);
    // A zip archive's bytes, downloaded whole to the job's temporary file.
    void takeArchive(Job& job);
    // Inserts the stored image when asked, and ends the job.
    void insertAndEnd(Job& job);
    void send(Job& job);
    void prune();

    ControlApi& api_;
    int timeoutMs_;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::map<int, std::unique_ptr<Job>> jobs_;
    int nextId_ = 1;
};

} // namespace halvex
