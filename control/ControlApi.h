#pragma once

#include "control/ApiAuth.h"
#include "control/ControlSettings.h"
#include "control/HttpTransport.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <regex>
#include <vector>

namespace halvex {

class DiskSets;
struct DiskSet;
class EventHub;
class ImageFetcher;
class ImageLibrary;
class Server;
class StaticPages;

// The API's routes: method and path pattern to a handler (a reply value), or to an upload.
struct ApiRoutes {
    struct Entry {
        std::string method;
        std::regex pattern;
        HttpRoute::Body body = HttpRoute::Body::Json;
        std::function<HttpReply(const HttpRequest&)> handle;
        std::function<std::variant<HttpReply, std::unique_ptr<BodySink>>(const HttpRequest&)>
            upload;
        std::uint64_t uploadLimit = 0; // 0: the library's upload limit
        QString tooLarge;              // the 413's text when uploadLimit is set
    };
    std::vector<Entry> entries;
    // pattern is below /api/v1; its groups become the request's captures.
    void add(const char* method, const std::string& pattern,
             std::function<HttpReply(const HttpRequest&)> handle);
    // An upload of at most limit bytes (0: the library's limit); tooLarge says why more
    // is refused.
    void
    addUpload(const std::string& pattern,
              std::function<std::variant<HttpReply, std::unique_ptr<BodySink>>(const HttpRequest&)>
                  upload,
              std::uint64_t limit = 0, const QString& tooLarge = {});
};

// The control API: HTTP with JSON on the Server, beside the window (or instead of it).
// The transport reads requests on its own thread; handlers run on its workers, and
// every action and every look at the Server runs on the Server's own thread, as the
// window's do. The link thread never waits for a client. Each request needs the key.
class ControlApi final : public QObject {
    Q_OBJECT
public:
    explicit ControlApi(Server& server, QObject* parent = nullptr);
    ~ControlApi() override;

    // Reads the [Control] and [Library] keys beside the server's settings file, the key
    // file, opens the library and listens. Gives what went wrong, in a sentence for the
    // operator (empty when it listens or is off); warning: a warning to show (a
    // non-loopback address). The outcome is published in the settings file's lock file,
    // where halvex ctl finds this program's address.
    QString start(QString* warning = nullptr);
    void stop();
    bool isListening() const { return listening_; }
    int port() const { return boundPort_; }
    const ControlSettings& settings() const { return settings_; }
    // The settings file was read again (SIGHUP): a new key file is taken at once and
    // the old key stops working; a new upload limit applies; a new address or library
    // folder needs a restart, which the text returned says.
    Q_INVOKABLE QString reload();

    static constexpr qsizetype kPrinterTextLimit = 1 << 20;
    static constexpr int kLogLines = 500;
    static constexpr int kWalkPorts = 10; // the default address's port and the next ones

    // For the resources' handlers. onMain runs fn on this object's thread and waits for
    // it; false when the API stops first.
    bool onMain(const std::function<void()>& fn);
    // The reply fn gives on this object's thread; 503 when the API stops first.
    HttpReply replyOnMain(const std::function<HttpReply()>& fn);
    Server& server() { return server_; }
    ImageLibrary& library() { return *library_; }
    DiskSets& sets() { return *sets_; }
    EventHub& events() { return *events_; }
    ImageFetcher& fetcher() { return *fetcher_; }
    qint64 maxUpload() const { return maxUpload_; }
    QByteArray key() const;
    // Main thread only.
    QJsonObject statusObject() const;
    QJsonObject driveObject(int n) const;
    QJsonObject portObject() const;
    const QByteArray& printerText() const { return printerText_; }
    QStringList recentLog() const;

private:
    HttpRoute route(HttpRequest& request);
    QJsonObject driveObject(int n, const QString& path, bool protect, bool readOnly) const;
    void connectEvents();
    void publish(const QString& line);

    Server& server_;
    ControlSettings settings_;
    QByteArray key_;
    ApiAuth auth_;
    std::unique_ptr<ImageLibrary> library_;
    std::unique_ptr<DiskSets> sets_;
    std::unique_ptr<EventHub> events_;
    std::unique_ptr<ImageFetcher> fetcher_; // lives on this object's thread
    std::unique_ptr<StaticPages> pages_;
    ApiRoutes routes_;
    std::unique_ptr<HttpTransport> http_;
    std::atomic<bool> stopping_{false};
    std::atomic<qint64> maxUpload_{ControlSettings::kDefaultMaxUpload};
    bool listening_ = false;
    int boundPort_ = 0;
    QStringList statisticsTexts_; // the newest statistics texts the server handed over
    QByteArray printerText_;      // this run's flushed output, the newest kPrinterTextLimit bytes
    int printerPending_ = 0;      // bytes waiting, as the server last reported them
    std::deque<QString> log_;     // the newest kLogLines log lines
};

// Each resource's routes, in a file of its own.
void addDriveRoutes(ApiRoutes& routes, ControlApi& api);
void addImageRoutes(ApiRoutes& routes, ControlApi& api);
void addPrinterRoutes(ApiRoutes& routes, ControlApi& api);
void addLinkRoutes(ApiRoutes& routes, ControlApi& api);
// The files on the library's images and the drives' disks; before addImageRoutes, whose
// image routes would take these paths as names.
void addFileRoutes(ApiRoutes& routes, ControlApi& api);
void addSetRoutes(ApiRoutes& routes, ControlApi& api);

// A set as the API shows it, with the images the library lacks.
QJsonObject setObject(const DiskSet& set, const ImageLibrary& library);

// The image file of the drive the request names (asked on the server's thread); nullopt,
// with refusal set, for no such drive or an empty one (409).
std::optional<QString> requestedDiskPath(ControlApi& api, const HttpRequest& request,
                                         HttpReply& refusal);

// Puts the library's image into drive n; on the API's thread.
std::optional<ApiError> insertFromLibrary(ControlApi& api, int n, const QByteArray& name);

} // namespace halvex
