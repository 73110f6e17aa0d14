#pragma once

#include "control/ControlSettings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace halvex {

class ConnectionGuard;
class EventHub;
class HttpPool;
class ImageLibrary;
class Server;

// The control API: HTTP with JSON on the Server, beside the window (or instead of it).
// Requests are read on worker threads of the HTTP library; every action and every look
// at the Server runs on the Server's own thread, as the window's do, and the link
// thread never waits for a client. Each request needs the access key.
class ControlApi final : public QObject {
    Q_OBJECT
public:
    explicit ControlApi(Server& server, QObject* parent = nullptr);
    ~ControlApi() override;

    // Reads the [Control] and [Library] keys beside the server's settings file, the key
    // file, opens the library and listens. Gives what went wrong, in a sentence for the
    // operator (empty when it listens or is off); warning: a warning to show (a
    // non-loopback address).
    QString start(QString* warning = nullptr);
    void stop();
    bool isListening() const { return listening_; }
    int port() const { return boundPort_; }
    const ControlSettings& settings() const { return settings_; }

    static constexpr int kWorkerThreads = 16;
    static constexpr int kQueuedConnections = 32;
    static constexpr int kMaxJsonBody = 64 * 1024;
    static constexpr qsizetype kPrinterTextLimit = 1 << 20;

private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void routes();
    // Runs fn on this object's thread and waits for it; false when the API stops first.
    bool onMain(const std::function<void()>& fn);
    bool authorised(const httplib::Request& req, httplib::Response& res);
    void slowDown(const std::string& address);

    void status(const httplib::Request&, httplib::Response&);
    void insert(const httplib::Request&, httplib::Response&);
    void eject(const httplib::Request&, httplib::Response&);
    void protect(const httplib::Request&, httplib::Response&);
    void images(const httplib::Request&, httplib::Response&);
    void getImage(const httplib::Request&, httplib::Response&);
    void deleteImage(const httplib::Request&, httplib::Response&);
    void newImage(const httplib::Request&, httplib::Response&);
    void imageFiles(const httplib::Request&, httplib::Response&);
    void driveFiles(const httplib::Request&, httplib::Response&);
    void printer(const httplib::Request&, httplib::Response&);
    void flushPrinter(const httplib::Request&, httplib::Response&);
    void selectPort(const httplib::Request&, httplib::Response&);
    void machine(const httplib::Request&, httplib::Response&);
    void logging(const httplib::Request&, httplib::Response&);
    void events(const httplib::Request&, httplib::Response&);
    void page(const httplib::Request&, httplib::Response&);

    // Main thread only.
    QJsonObject statusObject() const;
    QJsonObject driveObject(int n) const;
    QJsonObject driveObject(int n, const QString& path, bool protect, bool readOnly) const;
    QJsonObject portObject() const;
    void connectEvents();

    Server& server_;
    ControlSettings settings_;
    QByteArray key_;
    std::unique_ptr<ImageLibrary> library_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<EventHub> events_;
    std::unique_ptr<ConnectionGuard> guard_;
    std::thread listenThread_;
    std::atomic<bool> listenEnded_ = false; // the listening thread has left its loop
    std::atomic<bool> stopping_{false};
    std::mutex poolMutex_;
    HttpPool* pool_ = nullptr;
    bool listening_ = false;
    int boundPort_ = 0;
    QStringList statisticsTexts_; // the newest statistics texts the server handed over
    QByteArray printerText_;      // this run's flushed output, the newest kPrinterTextLimit bytes
    std::mutex failuresMutex_;
    std::map<std::string, std::pair<int, qint64>> failures_; // address -> count, last time
};

} // namespace halvex
