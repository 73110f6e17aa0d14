/*
 * Ties the control API to the running server: it reads the settings and key, opens the image
 * library, fills the route table, listens, and passes the server's signals on as events. Requests
 * arrive on the transport's threads, where route() checks and matches them; onMain() and
 * replyOnMain() carry work from there to this object's thread. The cached statistics, log and
 * printer text have no lock and belong to that thread. start() prepares what route() reads before
 * the transport runs, and stop() releases waiting threads before it stops the transport.
 */
#include "control/ControlApi.h"

#include "control/ApiNames.h"
#include "control/ControlKey.h"
#include "control/DiskContentsJson.h"
#include "control/DiskSets.h"
#include "control/EventHub.h"
#include "control/ImageFetch.h"
#include "control/ImageLibrary.h"
#include "control/StaticPages.h"
#include "control/StatisticNames.h"
#include "link/MachineType.h"
#include "platform/NativePath.h"
#include "protocol/Statistics.h"
#include "server/Server.h"
#include "server/SettingsFile.h"
#include "server/SettingsLock.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvex {

namespace {

// The place in this list plus one is the machine number in the status: 57600 is machine 2.
constexpr std::array<qint32, 3> kMachineBauds{38400, 57600, 115200};

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// How the page and ctl name an LED's state.
QString ledName(LedClock::Led led)
{
    switch (led) {
    case LedClock::Led::Green:
        return QStringLiteral("green");
    case LedClock::Led::Red:
        return QStringLiteral("red");
    // Off shares the last return with a value outside the enum.
    case LedClock::Led::Off:
        break;
    }
    return QStringLiteral("off");
}

} // namespace

// The pattern is put after kBase and must match the whole path, so "/status" answers
// /api/v1/status and nothing longer. Its groups become the request's captures, in order. The limit
// 0 has no effect on these entries, as they have no upload function.
void ApiRoutes::add(const char* method, const std::string& pattern,
                    std::function<HttpReply(const HttpRequest&)> handle)
{
    entries.push_back({method,
                       std::regex(api::kBase + pattern),
                       HttpRoute::Body::Json,
                       std::move(handle),
                       nullptr,
                       0,
                       {}});
}

// A limit of 0 means the settings' upload limit, looked up for each request, and route() then
// writes its own text instead of tooLarge. Any other limit is fixed and needs its tooLarge text.
void ApiRoutes::addUpload(
    const std::string& pattern,
    std::function<std::variant<HttpReply, std::unique_ptr<BodySink>>(const HttpRequest&)> upload,
    std::uint64_t limit, const QString& tooLarge)
{
    entries.push_back({"PUT", std::regex(api::kBase + pattern), HttpRoute::Body::Upload, nullptr,
                       std::move(upload), limit, tooLarge});
}

ControlApi::ControlApi(Server& server, QObject* parent)
    : QObject(parent), server_(server), events_(std::make_unique<EventHub>())
{
}

ControlApi::~ControlApi()
{
    // Done here while the transport, the fetcher and the event hub still exist; the members are
    // destroyed after this body.
    stop();
}

void ControlApi::publish(const QString& line)
{
    SettingsLock::publishControl(server_.settingsPath(), line);
}

// Gives the reason when the API cannot run. An empty result means that it listens or that the
// settings turned it off; isListening() tells these apart. Every early return comes before
// listening_ is set, so stop() then has nothing to do.
QString ControlApi::start(QString* warning)
{
    {
        const SettingsFile file(server_.settingsPath());
        settings_ = ControlSettings::read(file);
    }
    // Records the reason for others to read and gives it back, so that a failed step can return it
    // in one line.
    const auto off = [this](const QString& why) {
        publish(QStringLiteral("off: ") + why);
        return why;
    };
    if (!settings_.problem.isEmpty())
        return off(settings_.problem);
    if (settings_.off) {
        // Being turned off is a choice and not a failure, so the reason is published but not
        // returned.
        off(QStringLiteral("the control API is off in the settings file ([Control] Listen=off)"));
        return {};
    }
    // No port is opened without a key: a failure here ends the start.
    const ControlKey key = ControlKey::loadOrCreate(ControlKey::pathFor(server_.settingsPath()));
    if (key.key.isEmpty())
        return off(key.problem);
    key_ = key.key;
    auth_.setKey(key_);
    maxUpload_ = settings_.maxUpload;
    library_ = std::make_unique<ImageLibrary>(settings_.libraryFolder);
    if (!library_->isOpen())
        return off(library_->problem() + QStringLiteral("; the control API stays off"));
    sets_ = std::make_unique<DiskSets>(library_->folder());
    DriveSequences::of(server_);
    pages_ = std::make_unique<StaticPages>();
    fetcher_ = std::make_unique<ImageFetcher>(*this, settings_.fetchTimeout);
    // A fresh table, so that a second start() does not add the routes twice. It is complete before
    // the transport starts, because route() reads it without a lock.
    routes_ = ApiRoutes();
    addDriveRoutes(routes_, *this);
    addFileRoutes(routes_, *this);
    addImageRoutes(routes_, *this);
    addPrinterRoutes(routes_, *this);
    addLinkRoutes(routes_, *this);
    addSetRoutes(routes_, *this);

    // The default address walks on to the next ports when another program (a second
    // CoCo's server) has it; an address of the settings file's own is that one only.
    const std::string host =
        settings_.host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
            ? std::string("127.0.0.1")
            : settings_.host.toStdString();
    // Port 0 lets the system choose a free port, so one try is enough. A walk from port p tries p,
    // p + 1 and so on, up to p + kWalkPorts - 1.
    const int tries = settings_.listenGiven || settings_.port == 0 ? 1 : kWalkPorts;
    std::string error;
    const int wanted = settings_.port;
    for (int i = 0; i < tries; ++i) {
        // Each try has a transport of its own, and http_ is set only by one that listens; a null
        // http_ after the loop means failure.
        auto http = std::make_unique<HttpTransport>(
            HttpLimits{}, [this](HttpRequest& request) { return route(request); });
        bool inUse = false;
        if (http->listen(host, wanted + i, &error, &inUse)) {
            http_ = std::move(http);
            break;
        }
        // Only a port that is taken makes the next one worth trying; another error, such as an
        // address this machine does not have, would come back on each port.
        if (!inUse)
            break;
    }
    if (!http_) {
        const QString address = settings_.authority();
        return off(tries > 1 ? QStringLiteral("The control API cannot listen on %1 or the %2 ports "
                                              "after it (%3); the CoCo is served without it")
                                   .arg(address)
                                   .arg(tries - 1)
                                   .arg(QString::fromStdString(error))
                             : QStringLiteral("The control API cannot listen on %1 (%2); the CoCo "
                                              "is served without it")
                                   .arg(address, QString::fromStdString(error)));
    }
    // After a walk or with port 0 the bound port differs from the wanted one. Storing it makes
    // authority() name the real address, and reload() compares against it.
    boundPort_ = http_->port();
    settings_.port = boundPort_;
    connectEvents();
    // Cleared before the first request can come: a true left by an earlier stop() could make
    // onMain() give up on its calls.
    stopping_ = false;
    http_->start();
    listening_ = true;
    publish(QStringLiteral("http://") + settings_.authority());
    // This is a warning and not a failure: the API runs, and the result stays empty.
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
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (!listening_)
        return;
    listening_ = false;
    // Set before the rest, because transport threads may be waiting in onMain() for the very
    // thread that is busy here. The flag lets them give up, so that stopping the transport need
    // not wait for work that cannot run. New requests, fetches and event streams are ended before
    // it for the same reason.
    stopping_ = true;
    http_->refuseAll();
    fetcher_->cancelAll();
    events_->closeAll();
    http_->stop();
    // start() connects the signals again, so leaving these in place would send each event twice
    // after a restart.
    disconnect(&server_, nullptr, this, nullptr);
}

// A new key and a new upload limit take effect at once; a new address or library folder is only
// reported. Gives the messages one to a line, or nothing when there is nothing to tell. A bad key
// file does not keep the upload limit from being read.
QString ControlApi::reload()
{
    if (!listening_)
        return {};
    const SettingsFile file(server_.settingsPath());
    // Kept apart from settings_, which goes on describing the API as it was started.
    const ControlSettings now = ControlSettings::read(file);
    QStringList said;
    const ControlKey key = ControlKey::loadOrCreate(ControlKey::pathFor(server_.settingsPath()));
    if (key.key.isEmpty()) {
        // A key file that is now refused takes the old key with it.
        key_.clear();
        // With key_ empty as well, a later reload that finds the same key again sees a difference
        // and sets it.
        auth_.setKey({});
        said << key.problem;
    } else if (key.key != key_) {
        key_ = key.key;
        auth_.setKey(key_);
        said << QStringLiteral("The control API takes the new key; the old one no longer works");
    }
    if (now.problem.isEmpty()) {
        // route() reads this on the transport's threads. An upload already routed keeps the limit
        // it was given.
        if (now.maxUpload != maxUpload_)
            maxUpload_ = now.maxUpload;
        // settings_.port is the bound port, which a walk may have moved. If the default p was
        // taken and p + 1 is in use, a file without an address still reads as p, and that is no
        // change.
        const bool sameAddress = now.off == settings_.off && now.host == settings_.host &&
                                 (now.port == settings_.port || !now.listenGiven);
        if (!sameAddress || now.libraryFolder != settings_.libraryFolder)
            said << QStringLiteral("The control API's new address or library folder takes "
                                   "effect at the next start");
    } else {
        said << now.problem;
    }
    return said.join(QLatin1Char('\n'));
}

// Asks auth_, whose lock allows a call from any thread, and not key_, which has none.
QByteArray ControlApi::key() const
{
    return auth_.key();
}

// Queues fn for this object's thread and blocks until it has run; false means that the stop came
// first and fn will never run. Do not call it on this object's own thread: the queued call could
// not start while that thread waits here.
bool ControlApi::onMain(const std::function<void()>& fn)
{
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool started = false, finished = false, abandoned = false;
    };
    // Shared, because the queued call can outlive this function when the wait is abandoned.
    auto state = std::make_shared<State>();
    QMetaObject::invokeMethod(
        this,
        [state, &fn] {
            {
                // fn is held by reference and is gone once the caller has given up. Testing
                // abandoned and setting started under one lock means that either the caller leaves
                // or fn runs, never both.
                std::lock_guard lock(state->mutex);
                if (state->abandoned)
                    return;
                state->started = true;
            }
            // Run without the lock, so the waiting thread can still wake and look at the flags.
            fn();
            std::lock_guard lock(state->mutex);
            state->finished = true;
            state->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(state->mutex);
    while (!state->finished) {
        // stop() sets stopping_ without notifying this condition, so the wait ends every 100 ms to
        // look at it.
        state->done.wait_for(lock, std::chrono::milliseconds(100));
        // Once fn has started it may be using the caller's variables, so the wait then goes on to
        // its end even during a stop.
        if (stopping_ && !state->started) {
            state->abandoned = true;
            return false;
        }
    }
    return true;
}

HttpReply ControlApi::replyOnMain(const std::function<HttpReply()>& fn)
{
    // Filled through a reference from the other thread, which is sound because onMain() returns
    // only after fn has ended or can no longer start.
    HttpReply reply;
    if (!onMain([&] { reply = fn(); }))
        return HttpReply::error(503, QStringLiteral("The server is stopping"));
    return reply;
}

// On the transport's thread: pages, the origin and key checks, then the route.
HttpRoute ControlApi::route(HttpRequest& request)
{
    // The result either carries a finished reply or names the entry whose handler or upload
    // function is to run; nothing of the handler runs here.
    HttpRoute route;
    const std::string prefix = std::string(api::kBase) + "/";
    // Pages are served without a key, since a browser has to load the page before it can send one.
    // The slash belongs to the prefix, so /api/v1 alone is looked up as a page.
    if (request.path.compare(0, prefix.size(), prefix) != 0) {
        if (request.method != "GET" && request.method != "HEAD")
            route.reply = HttpReply::error(405, QStringLiteral("Pages can only be read"));
        else if (auto page = pages_->find(request.path))
            route.reply = std::move(*page);
        else
            route.reply = HttpReply::error(404, QStringLiteral("No such page"));
        return route;
    }
    // Tested before the key, so a request from a foreign page is not counted as a wrong key
    // against its sender's address.
    if (ApiAuth::foreignOrigin(request)) {
        route.reply = HttpReply::error(
            403, QStringLiteral("Requests from a page of another site are refused"));
        return route;
    }
    if (!auth_.authorises(request.header("Authorization"))) {
        route.reply = HttpReply::error(401, QStringLiteral("The access key is missing or wrong"));
        route.delayMs = auth_.failureDelayMs(request.remote);
        return route;
    }
    // Several entries can share a path and differ in method, so the search goes on after a path
    // match. The flag then decides between 405 and 404.
    bool pathKnown = false;
    for (const ApiRoutes::Entry& entry : routes_.entries) {
        std::smatch match;
        if (!std::regex_match(request.path, match, entry.pattern))
            continue;
        pathKnown = true;
        if (entry.method != request.method)
            continue;
        // match[0] is the whole path, so the captures start at 1. They are decoded only after the
        // match, so a slash written as %2F in a name does not split the path.
        for (size_t i = 1; i < match.size(); ++i)
            request.captures.push_back(percentDecode(match[i].str()));
        route.body = entry.body;
        route.handle = entry.handle;
        route.upload = entry.upload;
        route.uploadLimit =
            entry.uploadLimit ? entry.uploadLimit : std::uint64_t(maxUpload_.load());
        route.tooLarge = entry.uploadLimit
                             ? entry.tooLarge
                             : QStringLiteral("The upload is larger than the limit of %1 bytes")
                                   .arg(maxUpload_.load());
        return route;
    }
    route.reply = pathKnown
                      ? HttpReply::error(405, QStringLiteral("That method is not allowed here"))
                      : HttpReply::error(404, QStringLiteral("No such resource"));
    return route;
}

// --- status -----------------------------------------------------------------------------

QJsonObject ControlApi::driveObject(int n) const
{
    // n is used as an index unchecked and must be a valid drive number, as driveNumber() ensures
    // for requests.
    const Server::DriveState d = server_.snapshot().drives[size_t(n)];
    return driveObject(n, d.path, d.protect, d.readOnly);
}

QJsonObject ControlApi::driveObject(int n, const QString& path, bool protect, bool readOnly) const
{
    // The name can be empty although the drive holds an image; "image" is then null while "path"
    // still says what is in the drive.
    const QByteArray name = library_->nameOfPath(path);
    // Read from the file itself, never through the CoCo's link.
    const ImageContents contents = path.isEmpty() ? ImageContents() : readImageContents(path);
    // Starts as JSON null and stays so unless the drive's image has a place in a sequence.
    QJsonValue sequence;
    const DriveSequences* sequences = DriveSequences::find(server_);
    if (const auto at = sequences ? sequences->position(n, name) : std::nullopt) {
        QJsonArray images;
        for (const QByteArray& image : at->images)
            images << ImageLibrary::textName(image);
        // The index counts from 0 and the API from 1: the first of three images has position 1 and
        // count 3.
        sequence = QJsonObject{{QLatin1String(api::kSet), ImageLibrary::textName(at->set)},
                               {QLatin1String(api::kPosition), at->index + 1},
                               {QLatin1String(api::kCount), int(at->images.size())},
                               {QLatin1String(api::kImageNames), images}};
    }
    return QJsonObject{
        {QStringLiteral("drive"), n},
        {QLatin1String(api::kImage),
         name.isEmpty() ? QJsonValue() : QJsonValue(ImageLibrary::textName(name))},
        {QStringLiteral("path"),
         path.isEmpty() ? QJsonValue() : QJsonValue(ImageLibrary::textName(nativePath(path)))},
        {QLatin1String(api::kFormat),
         path.isEmpty() ? QJsonValue() : QJsonValue(formatKey(contents.listing.format))},
        {QStringLiteral("header"), contents.header.description().isEmpty()
                                       ? QJsonValue()
                                       : QJsonValue(contents.header.description())},
        {QStringLiteral("protect"), protect},
        {QStringLiteral("readonly"), readOnly},
        {QStringLiteral("led"), ledName(server_.shownLed(n))},
        {QLatin1String(api::kSequence), sequence}};
}

QJsonObject ControlApi::portObject() const
{
    const int number = server_.portNumber();
    // Stays in place when no entry of the port list has the current number.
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
    // 0 stands for a baud rate that is not in the table, and is sent as null.
    int machine = 0;
    for (size_t i = 0; i < kMachineBauds.size(); ++i)
        if (kMachineBauds[i] == baud)
            machine = int(i) + 1;
    QJsonObject statistics;
    // value() gives an empty text for an index past the end, so every field is present even if the
    // list is short.
    for (int f = 0; f < Statistics::FieldCount; ++f)
        statistics.insert(QLatin1String(kStatisticNames[size_t(f)]), statisticsTexts_.value(f));
    const QString settings = SettingsLock::lockPathFor(server_.settingsPath()).displayText();
    return QJsonObject{
        {QStringLiteral("version"), QCoreApplication::applicationVersion()},
        {QLatin1String(api::kSettings), settings.left(settings.size() - 5)},
        {QStringLiteral("port"), portObject()},
        {QStringLiteral("ports"), ports},
        {QStringLiteral("machine"), machine == 0 ? QJsonValue() : QJsonValue(machine)},
        {QStringLiteral("baud"), baud},
        {QStringLiteral("logging"), server_.isLoggingOn()},
        {QStringLiteral("drives"), drives},
        {QStringLiteral("statistics"), statistics},
        {QStringLiteral("printer"),
         QJsonObject{{QLatin1String(api::kPending), int(snapshot.printerPending)}}},
        {QStringLiteral("library"), settings_.libraryFolder.displayText()}};
}

// Copies a log that has no lock and is changed on this object's thread, so call it there, for
// instance through onMain().
QStringList ControlApi::recentLog() const
{
    return QStringList(log_.begin(), log_.end());
}

// Handlers that keep a cache update it before they ask whether anyone follows, so a later status
// or follower finds it current. With this as the context object, they run on this object's thread.
void ControlApi::connectEvents()
{
    // The texts of untouched statistics fill the status until the first statisticsChanged arrives.
    Statistics initial;
    statisticsTexts_.clear();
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
    connect(&server_, &Server::printerPendingChanged, this, [this](int pending) {
        // Remembered because printerLinesAdded does not carry the count, while its event reports
        // it.
        printerPending_ = pending;
        if (events_->size() != 0)
            events_->send(api::kEventPrinter,
                          compact(QJsonObject{{QLatin1String(api::kPending), pending}}));
    });
    connect(&server_, &Server::logLinesAdded, this, [this](const QStringList& lines) {
        for (const QString& line : lines)
            log_.push_back(line);
        while (log_.size() > size_t(kLogLines))
            log_.pop_front();
        // A fast link (an emulator on TCP) hands over thousands of lines at once: the page
        // keeps the newest kLogLines, and more would fill a follower's queue until it is dropped.
        if (events_->size() != 0)
            events_->send(
                api::kEventLog,
                compact(QJsonObject{{QLatin1String(api::kLines),
                                     QJsonArray::fromStringList(lines.mid(
                                         std::max<qsizetype>(0, lines.size() - kLogLines)))}}));
    });
    connect(&server_, &Server::portChanged, this, [this] {
        if (events_->size() != 0)
            events_->send(api::kEventPort,
                          compact(QJsonObject{{QStringLiteral("port"), portObject()}}));
    });
    // Baud rate and logging are not part of portObject(), so the whole status goes out under the
    // port event's name. A follower of that event must therefore expect both shapes: the port
    // alone, or everything.
    const auto machineOrLogging = [this] {
        if (events_->size() != 0)
            events_->send(api::kEventPort, compact(statusObject()));
    };
    connect(&server_, &Server::baudChanged, this, machineOrLogging);
    connect(&server_, &Server::loggingChanged, this, machineOrLogging);
    // driveObject() takes a snapshot and reads the image file, work that is spared when nobody
    // follows.
    connect(&server_, &Server::driveChanged, this, [this](int n) {
        if (events_->size() != 0)
            events_->send(api::kEventDrive, compact(driveObject(n)));
    });
    // The LEDs as the window shows them, for the page's drive cards: each goes on, changes
    // colour or goes out.
    connect(&server_, &Server::driveLedChanged, this, [this](int n, LedClock::Led led) {
        // Only the drive number and the LED are sent, so a follower must merge this into what it
        // knows of the drive and not replace it.
        if (events_->size() != 0)
            events_->send(api::kEventDrive,
                          compact(QJsonObject{{QStringLiteral("drive"), n},
                                              {QStringLiteral("led"), ledName(led)}}));
    });
    connect(&server_, &Server::printerLinesAdded, this, [this](const QList<QByteArray>& lines) {
        QByteArray text;
        for (const QByteArray& line : lines)
            text += line + '\n';
        printerText_ += text;
        // Drops the oldest bytes, so exactly the last kPrinterTextLimit remain; the kept text may
        // begin in the middle of a line.
        if (printerText_.size() > kPrinterTextLimit)
            printerText_.remove(0, printerText_.size() - kPrinterTextLimit);
        // Only the new lines are sent, not the kept text. Latin-1 maps each byte to one character,
        // so no printer byte is refused or merged with its neighbour.
        if (events_->size() != 0)
            events_->send(
                api::kEventPrinter,
                compact(QJsonObject{{QLatin1String(api::kText), QString::fromLatin1(text)},
                                    {QLatin1String(api::kPending), printerPending_}}));
    });
}

} // namespace halvex
