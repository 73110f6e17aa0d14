#include "control/ControlApi.h"

#include "control/BackgroundPriority.h"
#include "control/ConnectionGuard.h"
#include "control/ControlKey.h"
#include "control/DiskContentsJson.h"
#include "control/EventHub.h"
#include "control/HttpPool.h"
#include "control/ImageLibrary.h"
#include "control/StatisticNames.h"
#include "drives/formats/DiskBasic.h"
#include "link/MachineType.h"
#include "platform/NativePath.h"
#include "protocol/Statistics.h"
#include "server/Server.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <condition_variable>
#include <unistd.h>

namespace halvex {

namespace {

constexpr const char* kCookieName = "halvex_key";
constexpr const char* kJson = "application/json";
constexpr std::array<qint32, 3> kMachineBauds{38400, 57600, 115200};

std::string toStd(const QByteArray& bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void reply(httplib::Response& res, int status, const QJsonObject& object)
{
    res.status = status;
    res.set_content(toStd(compact(object)), kJson);
}

void replyArray(httplib::Response& res, const QJsonArray& array)
{
    res.status = 200;
    res.set_content(toStd(QJsonDocument(array).toJson(QJsonDocument::Compact)), kJson);
}

void fail(httplib::Response& res, int status, const QString& text)
{
    reply(res, status, QJsonObject{{QStringLiteral("error"), text}});
}

void fail(httplib::Response& res, const LibraryError& error)
{
    fail(res, error.status, error.text);
}

// The request's body as a JSON object, or a reply that says why not.
std::optional<QJsonObject> jsonBody(const httplib::Request& req, httplib::Response& res)
{
    if (req.body.size() > size_t(ControlApi::kMaxJsonBody)) {
        fail(res, 413, QStringLiteral("The request body is too large"));
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(req.body.data(), qsizetype(req.body.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        fail(res, 400, QStringLiteral("The request body is not a JSON object"));
        return std::nullopt;
    }
    return doc.object();
}

std::optional<bool> boolField(const QJsonObject& body, const char* name, httplib::Response& res)
{
    const QJsonValue value = body.value(QLatin1String(name));
    if (!value.isBool()) {
        fail(res, 400, QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(name)));
        return std::nullopt;
    }
    return value.toBool();
}

std::optional<int> intField(const QJsonObject& body, const char* name, httplib::Response& res)
{
    const QJsonValue value = body.value(QLatin1String(name));
    const double d = value.toDouble(-1e300);
    if (!value.isDouble() || d != double(int(d))) {
        fail(res, 400, QStringLiteral("\"%1\" must be a whole number").arg(QLatin1String(name)));
        return std::nullopt;
    }
    return int(d);
}

// Drive numbers are 0..3.
std::optional<int> driveNumber(const httplib::Request& req, httplib::Response& res)
{
    const std::string& text = req.matches[1].str();
    bool ok = false;
    const int n = QString::fromStdString(text).toInt(&ok);
    if (!ok || n < 0 || n >= kDriveCount) {
        fail(res, 400,
             QStringLiteral("There is no drive %1: drives are 0 to 3")
                 .arg(QString::fromStdString(text).left(16)));
        return std::nullopt;
    }
    return n;
}

// An image name of a path, in the escaped text form, as bytes.
std::optional<QByteArray> imageName(const QString& text, httplib::Response& res)
{
    const auto name = ImageLibrary::nameFromText(text);
    if (!name) {
        fail(res, 400,
             QStringLiteral("The image name holds a \"%\" not followed by two hex digits"));
        return std::nullopt;
    }
    if (auto error = ImageLibrary::checkName(*name)) {
        fail(res, *error);
        return std::nullopt;
    }
    return name;
}

std::optional<QByteArray> pathName(const httplib::Request& req, httplib::Response& res)
{
    const std::string& raw = req.matches[1].str();
    return imageName(QString::fromUtf8(raw.data(), qsizetype(raw.size())), res);
}

// The Content-Length the client announced; 0 when none or not a number.
quint64 contentLength(const httplib::Request& req)
{
    bool ok = false;
    const quint64 n =
        QByteArray::fromStdString(req.get_header_value("Content-Length")).toULongLong(&ok);
    return ok ? n : 0;
}

std::string cookieValue(const httplib::Request& req)
{
    const std::string cookies = req.get_header_value("Cookie");
    const std::string prefix = std::string(kCookieName) + "=";
    size_t at = 0;
    while (at < cookies.size()) {
        size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        std::string part = cookies.substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        if (part.rfind(prefix, 0) == 0)
            return part.substr(prefix.size());
        at = end + 1;
    }
    return {};
}

QString contentTypeOf(const QString& name)
{
    static const std::map<QString, QString> types{
        {QStringLiteral("html"), QStringLiteral("text/html; charset=utf-8")},
        {QStringLiteral("css"), QStringLiteral("text/css; charset=utf-8")},
        {QStringLiteral("js"), QStringLiteral("text/javascript; charset=utf-8")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
        {QStringLiteral("ico"), QStringLiteral("image/x-icon")}};
    const auto it = types.find(name.section(QLatin1Char('.'), -1).toLower());
    return it == types.end() ? QStringLiteral("application/octet-stream") : it->second;
}

} // namespace

ControlApi::ControlApi(Server& server, QObject* parent)
    : QObject(parent), server_(server), events_(std::make_unique<EventHub>()),
      guard_(std::make_unique<ConnectionGuard>())
{
}

ControlApi::~ControlApi()
{
    stop();
}

QString ControlApi::start(QString* warning)
{
    {
        const SettingsFile file(server_.settingsPath());
        settings_ = ControlSettings::read(file);
    }
    if (!settings_.problem.isEmpty())
        return settings_.problem;
    if (settings_.off)
        return {};
    const ControlKey key = ControlKey::loadOrCreate(ControlKey::pathFor(server_.settingsPath()));
    if (key.key.isEmpty())
        return key.problem;
    key_ = key.key;
    library_ = std::make_unique<ImageLibrary>(settings_.libraryFolder);
    if (!library_->isOpen())
        return library_->problem() + QStringLiteral("; the control API stays off");

    http_ = std::make_unique<httplib::Server>();
    http_->new_task_queue = [this] {
        auto* pool = new HttpPool(kWorkerThreads, kQueuedConnections);
        std::lock_guard lock(poolMutex_);
        pool_ = pool;
        return pool;
    };
    http_->set_read_timeout(5, 0);
    http_->set_write_timeout(5, 0);
    http_->set_keep_alive_timeout(5);
    http_->set_keep_alive_max_count(100);
    http_->set_payload_max_length(size_t(settings_.maxUpload));
    http_->set_tcp_nodelay(true);
    routes();

    const std::string host = settings_.host.toStdString();
    if (host.find(':') != std::string::npos)
        http_->set_address_family(AF_INET6);
    // Port 0 takes any free port (tests).
    boundPort_ = settings_.port == 0
                     ? http_->bind_to_any_port(host)
                     : (http_->bind_to_port(host, settings_.port) ? settings_.port : -1);
    if (boundPort_ <= 0) {
        http_.reset();
        return QStringLiteral("The control API cannot listen on %1; it stays off")
            .arg(settings_.authority());
    }
    settings_.port = boundPort_;
    connectEvents();
    guard_->start(boundPort_);
    listening_ = true;
    listenEnded_ = false;
    listenThread_ = std::thread([this] {
        runThisThreadInBackground();
        http_->listen_after_bind();
        listenEnded_ = true;
    });
    if (!settings_.isLoopback()) {
        const QString text =
            QStringLiteral("The control API listens on %1, which is not a loopback address: "
                           "anyone who can reach it and has the key can change the disks")
                .arg(settings_.authority());
        server_.logNote(text);
        if (warning)
            *warning = text;
    }
    return {};
}

void ControlApi::stop()
{
    if (!listening_)
        return;
    listening_ = false;
    stopping_ = true;
    events_->closeAll();
    {
        std::lock_guard lock(poolMutex_);
        if (pool_)
            pool_->wake();
    }
    // A stop that comes before the listening thread has entered its loop is lost (the
    // library then accepts for ever): wait until it runs, which is its first step.
    while (!listenEnded_ && !http_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    http_->stop();
    if (listenThread_.joinable())
        listenThread_.join();
    guard_->stop();
    disconnect(&server_, nullptr, this, nullptr);
}

bool ControlApi::onMain(const std::function<void()>& fn)
{
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool started = false, finished = false, abandoned = false;
    };
    auto state = std::make_shared<State>();
    QMetaObject::invokeMethod(
        this,
        [state, &fn] {
            {
                std::lock_guard lock(state->mutex);
                if (state->abandoned)
                    return;
                state->started = true;
            }
            fn();
            std::lock_guard lock(state->mutex);
            state->finished = true;
            state->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(state->mutex);
    while (!state->finished) {
        state->done.wait_for(lock, std::chrono::milliseconds(100));
        if (stopping_ && !state->started) {
            state->abandoned = true;
            return false;
        }
    }
    return true;
}

// --- access ---------------------------------------------------------------------------

void ControlApi::slowDown(const std::string& address)
{
    int count = 0;
    {
        std::lock_guard lock(failuresMutex_);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (failures_.size() > 4096)
            failures_.clear();
        auto& [n, last] = failures_[address];
        n = now - last > 600'000 ? 1 : n + 1; // forgotten after ten quiet minutes
        last = now;
        count = n;
    }
    // The first few wrong keys cost nothing; then each waits longer, up to two seconds.
    if (count > 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(count - 3, 20) * 100));
}

bool ControlApi::authorised(const httplib::Request& req, httplib::Response& res)
{
    const std::string authorization = req.get_header_value("Authorization");
    if (!authorization.empty()) {
        const std::string bearer = "Bearer ";
        if (authorization.rfind(bearer, 0) == 0 &&
            keysEqual(QByteArray::fromStdString(authorization.substr(bearer.size())), key_))
            return true;
    } else if (const std::string cookie = cookieValue(req); !cookie.empty()) {
        if (keysEqual(QByteArray::fromStdString(cookie), key_)) {
            if (req.method == "GET" || req.method == "HEAD")
                return true;
            // A page of another site that the user has open sends the cookie too; it
            // cannot send this server's own origin.
            const std::string origin = req.get_header_value("Origin");
            if (!origin.empty() && origin == "http://" + req.get_header_value("Host"))
                return true;
            fail(res, 403,
                 QStringLiteral(
                     "A request with the session cookie must come from this server's own page"));
            return false;
        }
    }
    slowDown(req.remote_addr);
    fail(res, 401, QStringLiteral("The access key is missing or wrong"));
    return false;
}

namespace {

// A browser that comes without the key (or with a wrong one) reads how to get the address.
void noKeyPage(httplib::Response& res)
{
    QFile page(QStringLiteral(":/web/nokey.html"));
    if (page.open(QIODevice::ReadOnly))
        res.set_content(toStd(page.readAll()), "text/html; charset=utf-8");
}

} // namespace

void ControlApi::routes()
{
    using httplib::Request;
    using httplib::Response;
    auto& http = *http_;
    http.set_pre_routing_handler([this](const Request& req, Response& res) {
        if (req.path == "/" && req.method == "GET" && req.has_param("key")) {
            // The browser's way in: the key becomes the session cookie and leaves the address.
            if (!keysEqual(QByteArray::fromStdString(req.get_param_value("key")), key_)) {
                slowDown(req.remote_addr);
                fail(res, 401, QStringLiteral("The access key is wrong"));
                noKeyPage(res);
                return httplib::Server::HandlerResponse::Handled;
            }
            res.status = 303;
            res.set_header("Set-Cookie", std::string(kCookieName) + "=" + toStd(key_) +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            res.set_header("Location", "/");
            res.set_header("Cache-Control", "no-store");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Bodies other than uploads are small JSON, and have a stated length.
        if (req.method != "PUT" &&
            (contentLength(req) > quint64(kMaxJsonBody) || req.has_header("Transfer-Encoding"))) {
            fail(res, 413, QStringLiteral("The request body is too large"));
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!authorised(req, res)) {
            if (req.path == "/" && res.status == 401)
                noKeyPage(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        guard_->enter(req.remote_addr, req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Streams (events, downloads) end in their releasers; every other request here.
    http.set_post_routing_handler([this](const Request& req, Response& res) {
        if (!res.has_header("X-Content-Stream"))
            guard_->leave(req.remote_addr, req.remote_port);
    });
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
        if (!res.body.empty() || res.has_header("Content-Type"))
            return httplib::Server::HandlerResponse::Unhandled;
        fail(res, res.status,
             res.status == 404   ? QStringLiteral("No such resource")
             : res.status == 413 ? QStringLiteral("The request is too large")
                                 : QStringLiteral("The request was refused"));
        return httplib::Server::HandlerResponse::Handled;
    }));
    http.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        fail(res, 500, QStringLiteral("The request failed inside the server"));
    });
    // A body over the upload limit is refused before it is sent, when the client asks.
    http.set_expect_100_continue_handler([this](const Request& req, Response& res) {
        if (contentLength(req) > quint64(settings_.maxUpload)) {
            fail(res, 413,
                 QStringLiteral("The upload is larger than the limit of %1 bytes")
                     .arg(settings_.maxUpload));
            return 413;
        }
        return 100;
    });

    const auto bind = [this](void (ControlApi::*method)(const Request&, Response&)) {
        return [this, method](const Request& req, Response& res) { (this->*method)(req, res); };
    };
    const std::string api = "/api/v1";
    http.Get(api + "/status", bind(&ControlApi::status));
    http.Post(api + R"(/drives/([^/]+)/insert)", bind(&ControlApi::insert));
    http.Post(api + R"(/drives/([^/]+)/eject)", bind(&ControlApi::eject));
    http.Post(api + R"(/drives/([^/]+)/protect)", bind(&ControlApi::protect));
    http.Get(api + "/images", bind(&ControlApi::images));
    http.Post(api + "/images", bind(&ControlApi::newImage));
    // Before the image itself: a name never holds a '/'.
    http.Get(api + R"(/images/([^/]+)/files)", bind(&ControlApi::imageFiles));
    http.Get(api + R"(/drives/([^/]+)/files)", bind(&ControlApi::driveFiles));
    http.Get(api + "/images/(.+)", bind(&ControlApi::getImage));
    http.Delete(api + "/images/(.+)", bind(&ControlApi::deleteImage));
    http.Put(api + "/images/(.+)", [this](const Request& req, Response& res,
                                          const httplib::ContentReader& reader) {
        const auto name = pathName(req, res);
        if (!name)
            return;
        if (contentLength(req) > quint64(settings_.maxUpload))
            return fail(res, 413,
                        QStringLiteral("The upload is larger than the limit of %1 bytes")
                            .arg(settings_.maxUpload));
        const bool replace = req.get_param_value("replace") == "1";
        bool mounted = false;
        onMain([&] {
            for (int n = 0; n < kDriveCount; ++n)
                mounted = mounted || library_->nameOfPath(server_.diskPath(n)) == *name;
        });
        if (mounted)
            return fail(res, 409, QStringLiteral("That image is in a drive"));
        if (!replace && library_->contains(*name))
            return fail(
                res, 409,
                QStringLiteral("An image of that name exists (add ?replace=1 to replace it)"));
        LibraryError error;
        auto upload = library_->startUpload(*name, &error);
        if (!upload)
            return fail(res, error);
        qint64 received = 0;
        bool tooLarge = false, failed = false;
        const bool complete = reader([&](const char* data, size_t size) {
            received += qint64(size);
            if (received > settings_.maxUpload)
                return !(tooLarge = true);
            if (!upload->write(data, size))
                return !(failed = true);
            return true;
        });
        if (tooLarge)
            return fail(res, 413,
                        QStringLiteral("The upload is larger than the limit of %1 bytes")
                            .arg(settings_.maxUpload));
        if (failed)
            return fail(res, 507,
                        QStringLiteral("The image could not be stored: %1").arg(upload->error()));
        if (!complete)
            return fail(res, 400, QStringLiteral("The upload was cut off"));
        // Mounted meanwhile? Then it is not replaced under the drive.
        onMain([&] {
            for (int n = 0; n < kDriveCount; ++n)
                mounted = mounted || library_->nameOfPath(server_.diskPath(n)) == *name;
        });
        if (mounted)
            return fail(res, 409, QStringLiteral("That image is in a drive"));
        if (auto e = upload->commit(replace))
            return fail(res, *e);
        reply(res, 201,
              QJsonObject{{QStringLiteral("name"), ImageLibrary::textName(*name)},
                          {QStringLiteral("size"), double(received)}});
    });
    http.Get(api + "/printer", bind(&ControlApi::printer));
    http.Post(api + "/printer/flush", bind(&ControlApi::flushPrinter));
    http.Post(api + "/port", bind(&ControlApi::selectPort));
    http.Post(api + "/machine", bind(&ControlApi::machine));
    http.Post(api + "/logging", bind(&ControlApi::logging));
    http.Get(api + "/events", bind(&ControlApi::events));
    http.Get(R"(/([A-Za-z0-9_-]+\.[a-z]+)?)", bind(&ControlApi::page));
}

// --- status -----------------------------------------------------------------------------

QJsonObject ControlApi::driveObject(int n) const
{
    const Server::DriveState d = server_.snapshot().drives[size_t(n)];
    return driveObject(n, d.path, d.protect, d.readOnly);
}

QJsonObject ControlApi::driveObject(int n, const QString& path, bool protect, bool readOnly) const
{
    const QByteArray name = library_->nameOfPath(path);
    // Read from the file itself, never through the CoCo's link.
    const ImageContents contents = path.isEmpty() ? ImageContents() : readImageContents(path);
    return QJsonObject{
        {QStringLiteral("drive"), n},
        {QStringLiteral("image"),
         name.isEmpty() ? QJsonValue() : QJsonValue(ImageLibrary::textName(name))},
        {QStringLiteral("path"),
         path.isEmpty() ? QJsonValue() : QJsonValue(ImageLibrary::textName(nativePath(path)))},
        {QStringLiteral("format"),
         path.isEmpty() ? QJsonValue() : QJsonValue(formatKey(contents.listing.format))},
        {QStringLiteral("header"), contents.header.description().isEmpty()
                                       ? QJsonValue()
                                       : QJsonValue(contents.header.description())},
        {QStringLiteral("protect"), protect},
        {QStringLiteral("readonly"), readOnly}};
}

QJsonObject ControlApi::portObject() const
{
    const int number = server_.portNumber();
    QString name = QStringLiteral("No Device");
    for (const PortEntry& e : server_.portList())
        if (e.number == number)
            name = e.text;
    return QJsonObject{{QStringLiteral("number"), number},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("device"),
                        number == 0 ? QJsonValue() : QJsonValue(server_.portDevice(number))}};
}

QJsonObject ControlApi::statusObject() const
{
    // One look at the link thread for everything it owns.
    const Server::Snapshot snapshot = server_.snapshot();
    QJsonArray drives;
    for (int n = 0; n < kDriveCount; ++n) {
        const Server::DriveState& d = snapshot.drives[size_t(n)];
        drives << driveObject(n, d.path, d.protect, d.readOnly);
    }
    QJsonArray ports;
    for (const PortEntry& e : server_.portList())
        ports << QJsonObject{{QStringLiteral("number"), e.number},
                             {QStringLiteral("name"), e.text},
                             {QStringLiteral("device"), e.device}};
    const qint32 baud = server_.baud();
    int machine = 0;
    for (size_t i = 0; i < kMachineBauds.size(); ++i)
        if (kMachineBauds[i] == baud)
            machine = int(i) + 1;
    QJsonObject statistics;
    for (int f = 0; f < Statistics::FieldCount; ++f)
        statistics.insert(QLatin1String(kStatisticNames[size_t(f)]), statisticsTexts_.value(f));
    return QJsonObject{
        {QStringLiteral("version"), QCoreApplication::applicationVersion()},
        {QStringLiteral("port"), portObject()},
        {QStringLiteral("ports"), ports},
        {QStringLiteral("machine"), machine == 0 ? QJsonValue() : QJsonValue(machine)},
        {QStringLiteral("baud"), baud},
        {QStringLiteral("logging"), server_.isLoggingOn()},
        {QStringLiteral("drives"), drives},
        {QStringLiteral("statistics"), statistics},
        {QStringLiteral("printer"),
         QJsonObject{{QStringLiteral("pending"), int(snapshot.printerPending)}}},
        {QStringLiteral("library"), settings_.libraryFolder}};
}

void ControlApi::connectEvents()
{
    Statistics initial;
    for (int f = 0; f < Statistics::FieldCount; ++f)
        statisticsTexts_ << initial.text(Statistics::Field(f));
    connect(&server_, &Server::statisticsChanged, this, [this](const QStringList& texts) {
        statisticsTexts_ = texts;
        if (events_->size() == 0)
            return;
        QJsonObject statistics;
        for (int f = 0; f < Statistics::FieldCount && f < texts.size(); ++f)
            statistics.insert(QLatin1String(kStatisticNames[size_t(f)]), texts[f]);
        events_->sendStatistics(compact(statistics));
    });
    connect(&server_, &Server::logLinesAdded, this, [this](const QStringList& lines) {
        if (events_->size() != 0)
            events_->send("log", compact(QJsonObject{{QStringLiteral("lines"),
                                                      QJsonArray::fromStringList(lines)}}));
    });
    connect(&server_, &Server::portChanged, this, [this] {
        if (events_->size() != 0)
            events_->send("port", compact(QJsonObject{{QStringLiteral("port"), portObject()}}));
    });
    const auto machineOrLogging = [this] {
        if (events_->size() != 0)
            events_->send("port", compact(statusObject()));
    };
    connect(&server_, &Server::baudChanged, this, machineOrLogging);
    connect(&server_, &Server::loggingChanged, this, machineOrLogging);
    connect(&server_, &Server::driveChanged, this, [this](int n) {
        if (events_->size() != 0)
            events_->send("drive", compact(driveObject(n)));
    });
    // The LEDs as the window lights them, for the page's drive cards.
    connect(&server_, &Server::driveLedLit, this, [this](int n, bool write, int ms) {
        if (events_->size() == 0)
            return;
        const QString led = write ? QStringLiteral("red") : QStringLiteral("green");
        events_->send("drive", compact(QJsonObject{{QStringLiteral("drive"), n},
                                                   {QStringLiteral("led"), led},
                                                   {QStringLiteral("ms"), ms}}));
    });
    connect(&server_, &Server::printerLinesAdded, this, [this](const QList<QByteArray>& lines) {
        QByteArray text;
        for (const QByteArray& line : lines)
            text += line + '\n';
        printerText_ += text;
        if (printerText_.size() > kPrinterTextLimit)
            printerText_.remove(0, printerText_.size() - kPrinterTextLimit);
        if (events_->size() != 0)
            events_->send("printer",
                          compact(QJsonObject{
                              {QStringLiteral("text"), QString::fromLatin1(text)},
                              {QStringLiteral("pending"), int(server_.printBuffer().size())}}));
    });
}

void ControlApi::status(const httplib::Request&, httplib::Response& res)
{
    QJsonObject object;
    if (!onMain([&] { object = statusObject(); }))
        return fail(res, 503, QStringLiteral("The server is stopping"));
    reply(res, 200, object);
}

// --- drives -----------------------------------------------------------------------------

void ControlApi::insert(const httplib::Request& req, httplib::Response& res)
{
    const auto n = driveNumber(req, res);
    const auto body = n ? jsonBody(req, res) : std::nullopt;
    if (!body)
        return;
    if (!body->value(QStringLiteral("image")).isString())
        return fail(res, 400, QStringLiteral("\"image\" must be the name of an image"));
    const auto name = imageName(body->value(QStringLiteral("image")).toString(), res);
    if (!name)
        return;
    QString path;
    if (auto error = library_->resolve(*name, &path))
        return fail(res, *error);
    int status = 200;
    QString text;
    QJsonObject drive;
    onMain([&] {
        for (int other = 0; other < kDriveCount; ++other)
            if (other != *n && server_.diskPath(other) == path) {
                status = 409;
                text = QStringLiteral("That image is in drive %1").arg(other);
                return;
            }
        server_.insertDisk(*n, path);
        if (!server_.isLoaded(*n) || server_.diskPath(*n) != path) {
            status = 409;
            text = QStringLiteral("The image cannot be opened: it is in use by another program");
            return;
        }
        drive = driveObject(*n);
    });
    status == 200 ? reply(res, 200, drive) : fail(res, status, text);
}

void ControlApi::eject(const httplib::Request& req, httplib::Response& res)
{
    const auto n = driveNumber(req, res);
    if (!n)
        return;
    QJsonObject drive;
    onMain([&] {
        server_.ejectDisk(*n);
        drive = driveObject(*n);
    });
    reply(res, 200, drive);
}

void ControlApi::protect(const httplib::Request& req, httplib::Response& res)
{
    const auto n = driveNumber(req, res);
    const auto body = n ? jsonBody(req, res) : std::nullopt;
    const auto on = body ? boolField(*body, "on", res) : std::nullopt;
    if (!on)
        return;
    int status = 200;
    QString text;
    QJsonObject drive;
    onMain([&] {
        if (!server_.isLoaded(*n)) {
            status = 409, text = QStringLiteral("There is no disk in drive %1").arg(*n);
            return;
        }
        if (!*on && server_.isReadOnly(*n)) {
            status = 409, text = QStringLiteral("The image file can only be read");
            return;
        }
        server_.setWriteProtect(*n, *on);
        drive = driveObject(*n);
    });
    status == 200 ? reply(res, 200, drive) : fail(res, status, text);
}

// --- images -----------------------------------------------------------------------------

void ControlApi::images(const httplib::Request&, httplib::Response& res)
{
    std::array<QByteArray, kDriveCount> mounted;
    onMain([&] {
        for (int n = 0; n < kDriveCount; ++n)
            mounted[size_t(n)] = library_->nameOfPath(server_.diskPath(n));
    });
    QJsonArray list;
    for (const LibraryEntry& e : library_->list()) {
        QJsonValue drive;
        for (int n = 0; n < kDriveCount; ++n)
            if (mounted[size_t(n)] == e.name)
                drive = n;
        list << QJsonObject{
            {QStringLiteral("name"), ImageLibrary::textName(e.name)},
            {QStringLiteral("size"), double(e.size)},
            {QStringLiteral("modified"),
             QDateTime::fromSecsSinceEpoch(e.modified, Qt::UTC).toString(Qt::ISODate)},
            {QStringLiteral("drive"), drive}};
    }
    replyArray(res, list);
}

void ControlApi::getImage(const httplib::Request& req, httplib::Response& res)
{
    const auto name = pathName(req, res);
    if (!name)
        return;
    LibraryError error;
    qint64 size = 0;
    const int fd = library_->openForReading(*name, &error, &size);
    if (fd < 0)
        return fail(res, error);
    auto shared = std::make_shared<int>(fd);
    res.set_header("Content-Disposition", "attachment");
    res.set_header("X-Content-Stream", "download");
    const std::string address = req.remote_addr;
    const int port = req.remote_port;
    res.set_content_provider(
        size_t(size), "application/octet-stream",
        [shared](size_t offset, size_t length, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            const ssize_t n =
                ::pread(*shared, buffer, std::min(length, sizeof buffer), off_t(offset));
            if (n <= 0)
                return false;
            return sink.write(buffer, size_t(n));
        },
        [this, shared, address, port](bool) {
            ::close(*shared);
            guard_->leave(address, port);
        });
}

void ControlApi::deleteImage(const httplib::Request& req, httplib::Response& res)
{
    const auto name = pathName(req, res);
    if (!name)
        return;
    std::optional<LibraryError> error;
    onMain([&] {
        for (int n = 0; n < kDriveCount; ++n)
            if (library_->nameOfPath(server_.diskPath(n)) == *name) {
                error = LibraryError{409, QStringLiteral("That image is in drive %1").arg(n)};
                return;
            }
        // Removed on this thread, so no insert comes between the look and the removal.
        error = library_->remove(*name);
    });
    if (error)
        return fail(res, *error);
    res.status = 204;
}

void ControlApi::newImage(const httplib::Request& req, httplib::Response& res)
{
    const auto body = jsonBody(req, res);
    if (!body)
        return;
    if (!body->value(QStringLiteral("name")).isString())
        return fail(res, 400, QStringLiteral("\"name\" must be the name of the new image"));
    const auto name = imageName(body->value(QStringLiteral("name")).toString(), res);
    if (!name)
        return;
    const QJsonValue format = body->value(QStringLiteral("format"));
    const bool decb = format.toString() == QStringLiteral("decb");
    if (!format.isUndefined() && !decb && format.toString() != QStringLiteral("empty"))
        return fail(res, 400, QStringLiteral("\"format\" must be \"empty\" or \"decb\""));
    if (!decb) {
        if (auto error = library_->create(*name))
            return fail(res, *error);
    } else {
        // Written aside and moved into place whole: never over a file, never half made.
        LibraryError error;
        auto upload = library_->startUpload(*name, &error);
        if (!upload)
            return fail(res, error);
        const QByteArray disk = makeBlankDiskBasic();
        if (!upload->write(disk.constData(), size_t(disk.size())))
            return fail(res, 507, QStringLiteral("Cannot write the new image: ") + upload->error());
        if (auto refused = upload->commit(false))
            return fail(res, *refused);
    }
    reply(res, 201,
          QJsonObject{
              {QStringLiteral("name"), ImageLibrary::textName(*name)},
              {QStringLiteral("size"), decb ? double(decb::kDiskBytes) : 0.0},
              {QStringLiteral("format"), decb ? QStringLiteral("decb") : QStringLiteral("empty")}});
}

void ControlApi::imageFiles(const httplib::Request& req, httplib::Response& res)
{
    const auto name = pathName(req, res);
    if (!name)
        return;
    LibraryError error;
    const int fd = library_->openForReading(*name, &error);
    if (fd < 0)
        return fail(res, error);
    const ImageContents contents = readImageContents(fd);
    ::close(fd);
    if (!contents.error.isEmpty())
        return fail(res, 409, contents.error);
    reply(res, 200, contentsJson(contents));
}

void ControlApi::driveFiles(const httplib::Request& req, httplib::Response& res)
{
    const auto n = driveNumber(req, res);
    if (!n)
        return;
    QString path;
    onMain([&] { path = server_.diskPath(*n); });
    if (path.isEmpty())
        return fail(res, 409, QStringLiteral("There is no disk in drive %1").arg(*n));
    const ImageContents contents = readImageContents(path);
    if (!contents.error.isEmpty())
        return fail(res, 409, contents.error);
    reply(res, 200, contentsJson(contents));
}

// --- printer, port, machine, logging ----------------------------------------------------

void ControlApi::printer(const httplib::Request&, httplib::Response& res)
{
    QJsonObject object;
    onMain([&] {
        object = QJsonObject{{QStringLiteral("pending"), int(server_.printBuffer().size())},
                             {QStringLiteral("text"), QString::fromLatin1(printerText_)}};
    });
    reply(res, 200, object);
}

void ControlApi::flushPrinter(const httplib::Request&, httplib::Response& res)
{
    onMain([&] { server_.flushPrinter(); });
    reply(res, 200, QJsonObject{{QStringLiteral("pending"), 0}});
}

void ControlApi::selectPort(const httplib::Request& req, httplib::Response& res)
{
    const auto body = jsonBody(req, res);
    const auto n = body ? intField(*body, "port", res) : std::nullopt;
    if (!n)
        return;
    int status = 200;
    QString text;
    QJsonObject port;
    onMain([&] {
        bool listed = false;
        for (const PortEntry& e : server_.portList())
            listed = listed || e.number == *n;
        if (!listed) {
            status = 404, text = QStringLiteral("There is no port %1 in the port list").arg(*n);
            return;
        }
        bool open = false;
        const QStringList messages = server_.gatherMessages([&] { open = server_.selectPort(*n); });
        if (!open) {
            status = 409;
            text = messages.isEmpty() ? QStringLiteral("The port cannot be opened")
                                      : messages.join(QLatin1Char('\n'));
        }
        port = portObject();
    });
    status == 200 ? reply(res, 200, QJsonObject{{QStringLiteral("port"), port}})
                  : fail(res, status, text);
}

void ControlApi::machine(const httplib::Request& req, httplib::Response& res)
{
    const auto body = jsonBody(req, res);
    const auto machine = body ? intField(*body, "machine", res) : std::nullopt;
    if (!machine)
        return;
    if (*machine < 1 || *machine > 3)
        return fail(res, 400, QStringLiteral("\"machine\" must be 1, 2 or 3"));
    const qint32 baud = kMachineBauds[size_t(*machine - 1)];
    QStringList messages;
    bool done = false;
    onMain(
        [&] { messages = server_.gatherMessages([&] { done = server_.setBaudAndShow(baud); }); });
    if (!done)
        return fail(res, 409,
                    messages.isEmpty() ? QStringLiteral("The rate cannot be set")
                                       : messages.join(QLatin1Char('\n')));
    reply(res, 200,
          QJsonObject{{QStringLiteral("machine"), *machine}, {QStringLiteral("baud"), baud}});
}

void ControlApi::logging(const httplib::Request& req, httplib::Response& res)
{
    const auto body = jsonBody(req, res);
    const auto on = body ? boolField(*body, "on", res) : std::nullopt;
    if (!on)
        return;
    onMain([&] { server_.setLoggingAndShow(*on); });
    reply(res, 200, QJsonObject{{QStringLiteral("logging"), *on}});
}

// --- events and the page ----------------------------------------------------------------

void ControlApi::events(const httplib::Request& req, httplib::Response& res)
{
    auto client = events_->add();
    if (!client)
        return fail(res, 503, QStringLiteral("Too many followers of the event stream"));
    QJsonObject status;
    if (!onMain([&] { status = statusObject(); })) {
        events_->remove(client);
        return fail(res, 503, QStringLiteral("The server is stopping"));
    }
    client->push(EventHub::format("status", compact(status)));
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Stream", "events");
    const std::string address = req.remote_addr;
    const int port = req.remote_port;
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client](size_t, httplib::DataSink& sink) {
            // At most one write every report interval; a comment line now and then shows
            // a follower that went away.
            QElapsedTimer waited;
            waited.start();
            QByteArray out;
            while (out.isEmpty()) {
                if (stopping_ || client->isDropped())
                    return false;
                out = client->take(250);
                if (out.isEmpty() && waited.elapsed() > 15000)
                    out = ": still here\n\n";
            }
            if (!sink.write(out.constData(), size_t(out.size())))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(Server::kReportIntervalMs));
            return true;
        },
        [this, client, address, port](bool) {
            events_->remove(client);
            guard_->leave(address, port);
        });
}

void ControlApi::page(const httplib::Request& req, httplib::Response& res)
{
    const std::string file =
        req.matches.size() > 1 && req.matches[1].matched ? req.matches[1].str() : "index.html";
    QFile resource(QStringLiteral(":/web/") + QString::fromStdString(file));
    if (resource.open(QIODevice::ReadOnly)) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(toStd(resource.readAll()),
                        contentTypeOf(resource.fileName()).toStdString());
        return;
    }
    if (file != "index.html")
        return fail(res, 404, QStringLiteral("No such page"));
    res.set_content(
        "<!DOCTYPE html><title>Halvex Server</title><p>The control API is at /api/v1/status.</p>\n",
        "text/html; charset=utf-8");
}

} // namespace halvex
