#include "server/Server.h"

#include "link/MachineType.h"
#include "server/Dialogs.h"
#include "server/PortInUse.h"

#include <QTimer>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace halvex {

// What the link thread has to tell the views, gathered until the next hand-over.
struct Server::Reports {
    std::mutex mutex;
    // A sector request's line as its facts: its text is written at the hand-over.
    std::vector<std::variant<QString, SectorLogLine>> logLines;
    std::optional<Statistics> statistics;
    // Drive view calls in order; the LEDs only as their last state per drive.
    DriveCalls driveCalls;
    LedReports leds;
    QStringList driveMessages;
    QList<QByteArray> printerLines;
    bool printerShown = false;
    std::optional<int> printerPending; // bytes waiting for a flush, when that changed

    bool any() const
    {
        return !logLines.empty() || statistics || printerPending || !driveCalls.empty() ||
               std::any_of(leds.begin(), leds.end(), [](const auto& led) { return bool(led); }) ||
               !driveMessages.isEmpty() || !printerLines.isEmpty() || printerShown;
    }
};

// A drive's view on the link thread: records what the drive shows for the hand-over.
class Server::DriveReporter final : public DriveView {
public:
    DriveReporter(Server& server, int n) : server_(server), n_(n) {}

    void ReadLEDOn(int ms) override { led(false, ms); }
    void WriteLEDOn(int ms) override { led(true, ms); }
    // The clock puts the LEDs out (Server::putOutLeds); the drives never ask.
    void LEDsOff() override {}
    void setFaceVisible(bool visible) override
    {
        add([visible](DriveView& v) { v.setFaceVisible(visible); });
    }
    void setFileNameText(const QString& text) override
    {
        add([text](DriveView& v) { v.setFileNameText(text); });
    }
    void setFileNameVisible(bool visible) override
    {
        add([visible](DriveView& v) { v.setFileNameVisible(visible); });
    }
    void setDriveNumText(const QString& text) override
    {
        add([text](DriveView& v) { v.setDriveNumText(text); });
    }
    void playSound(const QString& name) override
    {
        add([name](DriveView& v) { v.playSound(name); });
    }
    void setWriteProtected(bool on, bool readOnly) override
    {
        add([on, readOnly](DriveView& v) { v.setWriteProtected(on, readOnly); });
    }
    void setImagePath(const QString& path) override
    {
        add([path](DriveView& v) { v.setImagePath(path); });
    }
    void showMessage(const QString& text) override
    {
        {
            std::lock_guard lock(server_.reports_->mutex);
            server_.reports_->driveMessages << text;
        }
        server_.reportsChanged();
    }
    // The file dialog belongs to the view's thread; never asked for here.
    QString chooseFile(const QString&, const QStringList&) override { return {}; }

private:
    void led(bool write, int ms)
    {
        // A burst of reads finds the LED lit: only its countdown restarts.
        const auto lit = server_.ledClock_.light(n_, write, ms, LedClock::Clock::now());
        if (!lit)
            return;
        {
            std::lock_guard lock(server_.reports_->mutex);
            server_.reports_->leds[n_] = *lit;
        }
        server_.reportsChanged(Urgent);
    }
    // A disk that goes in or out (its path, sound, protection) shows at once, as an LED
    // does: these come seldom, and the operator is waiting for them.
    void add(std::function<void(DriveView&)> call)
    {
        {
            std::lock_guard lock(server_.reports_->mutex);
            server_.reports_->driveCalls.emplace_back(n_, std::move(call));
        }
        server_.reportsChanged(Urgent);
    }

    Server& server_;
    const int n_;
};

// The printer buffer's view on the link thread: keeps flushed lines for the hand-over.
class Server::PrinterReporter final : public PrinterView {
public:
    explicit PrinterReporter(Server& server) : server_(server) {}
    void appendLines(const QList<QByteArray>& lines) override
    {
        {
            std::lock_guard lock(server_.reports_->mutex);
            server_.reports_->printerLines += lines;
        }
        server_.reportsChanged();
    }
    void showAndRaise() override
    {
        {
            std::lock_guard lock(server_.reports_->mutex);
            server_.reports_->printerShown = true;
        }
        server_.reportsChanged();
    }

private:
    Server& server_;
};

Server::Server(Dialogs& dialogs, QObject* parent)
    : QObject(parent), dialogs_(dialogs), reports_(std::make_unique<Reports>())
{
    for (int n = 0; n < kDriveCount; ++n) {
        driveReporters_[n] = std::make_unique<DriveReporter>(*this, n);
        drives_[n] = std::make_unique<TVDrive>(driveReporters_[n].get());
        drives_[n]->SetDriveNum(n);
        engine_.setDrive(n, drives_[n].get());
    }
    printerReporter_ = std::make_unique<PrinterReporter>(*this);
    printBuffer_.setView(printerReporter_.get());
    engine_.setPrinter(&printBuffer_);
    // Reported from the link thread; shown on this one.
    engine_.setErrorReporter([this](const QString& text) {
        QMetaObject::invokeMethod(
            this, [this, text] { dialogs_.error(text); }, Qt::QueuedConnection);
    });
    port_.setTriggerAvail(
        [this](BytePort& port, uint16_t count) { engine_.TriggerAvail(port, count); });
    port_.setAfterNotifications([this] { afterNotifications(); });
    link().setTimeouts([this] { return putOutLeds(); });
    // A request half sent by a TCP client that went is never completed by the next one.
    port_.setClientGone([this] { engine_.ResetReceiveState(); });
    port_.setClientRefused([this](const QString& peer) {
        if (isLoggingOn())
            engine_.AddLogLine(QStringLiteral("Refused a second TCP client from %1").arg(peer));
    });
    connect(&port_, &ComPort::failed, this, &Server::portFailed);
    handOverTimer_.setSingleShot(true);
    // A coarse timer may fire 5 % early: a second would then come 50 ms short.
    handOverTimer_.setTimerType(Qt::PreciseTimer);
    connect(&handOverTimer_, &QTimer::timeout, this, &Server::handOverTick);
    reconnectTimer_.setInterval(kReconnectIntervalMs);
    connect(&reconnectTimer_, &QTimer::timeout, this, &Server::tryReconnect);
    connect(&port_, &ComPort::handlerError, this,
            [this](const QString& text) { dialogs_.error(text); });
}

Server::~Server()
{
    // The line closes first, then the drives close their images.
    port_.close();
}

BytePath Server::settingsPath() const
{
    return settings_ ? settings_->path() : SettingsFile::defaultPath();
}

const SavedSettings& Server::start(const BytePath& settingsPath)
{
    // Requests wait until the whole sequence is done: the port opens before the images
    // are inserted, and a CoCo must find them.
    link().hold(true);
    try {
        // The settings file is opened before the port list is made: its [Ports]
        // section says which device each port number names.
        settings_ = std::make_unique<SettingsFile>(
            settingsPath.isEmpty() ? SettingsFile::defaultPath() : settingsPath);
        if (const QString problem = settings_->loadProblem(); !problem.isEmpty())
            dialogs_.error(problem); // not read, and not replaced at exit
        applyPortMap(*settings_);

        saved_ = readSettings(*settings_);
        startValues_ = snapshotSettings(*settings_);
        // Logging is on before the first request can be served, not once the front end
        // has read the file: the CoCo may ask at the moment the port opens.
        setLogging(flagIsSet(saved_.logFlag));
        if (saved_.version > 1)
            dialogs_.warning(
                QStringLiteral("The INI file was created by a newer version of Halvex"));
        openStoredPort(saved_.port);
        if (machineTypeForBaud(saved_.baud))
            setBaud(saved_.baud);
        setPrintBuffer(saved_.printBuffer);
        // A missing image is made empty, and the log says so: a drive left on an empty
        // disk (a stick not mounted) is otherwise found only when the CoCo reads nothing.
        for (int n = 0; n < kDriveCount; ++n) {
            madeAtStart_[n].clear();
            if (!saved_.disks[n].isEmpty() && insertDisk(n, saved_.disks[n], saved_.protect[n])) {
                madeAtStart_[n] =
                    QStringLiteral("drive %1: %2 did not exist; an empty image was made there")
                        .arg(n)
                        .arg(saved_.disks[n]);
                logNote(madeAtStart_[n]);
            }
        }
    } catch (const std::exception& e) {
        dialogs_.error(QString::fromUtf8(e.what()));
    }
    link().hold(false);
    return saved_;
}

void Server::finish(const ViewSettings& view)
{
    if (!settings_)
        return;
    SavedSettings s;
    s.port = lostPort_ != 0 ? lostPort_ : portNumber();
    s.baud = baud();
    for (int n = 0; n < kDriveCount; ++n)
        s.disks[n] = diskPath(n);
    for (int n = 0; n < kDriveCount; ++n)
        s.protect[n] = writeProtect(n);
    s.logFlag = view.logFlag;
    s.statsFlag = view.statsFlag;
    s.printBuffer = printBuffer();
    s.top = view.top;
    s.left = view.left;
    std::unique_ptr<SettingsFile> file = std::move(settings_);
    writeChangedSettings(*file, s, startValues_);
}

void Server::applyPortMap(const SettingsFile& file)
{
    PortMap map;
    const auto overrides = file.portOverrides();
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        map.setOverride(it.key(), it.value());
    map.setTcpAddress(file.tcpAddress());
    port_.setPortMap(map);
    portList_ = FillPortList(port_);
}

bool Server::reload()
{
    if (!settings_)
        return false;
    auto file = std::make_unique<SettingsFile>(settings_->path());
    if (const QString problem = file->loadProblem(); !problem.isEmpty()) {
        dialogs_.error(problem);
        return false;
    }
    const SavedSettings next = readSettings(*file);
    // As at start, requests wait until the changes are all in.
    link().hold(true);
    const QString device = portDevice(saved_.port);
    applyPortMap(*file);
    if (next.port != saved_.port || portDevice(next.port) != device) {
        selectPort(0);
        openStoredPort(next.port);
    } else if (lostPort_ != 0) {
        markEntry(lostPort_, isWaitingForPort());
    }
    if (next.baud != saved_.baud && machineTypeForBaud(next.baud))
        setBaud(next.baud);
    for (int n = 0; n < kDriveCount; ++n) {
        if (next.disks[n] != saved_.disks[n])
            insertDisk(n, next.disks[n], next.protect[n]);
        else if (next.protect[n] != saved_.protect[n])
            setWriteProtect(n, next.protect[n]);
    }
    if (flagIsSet(next.logFlag) != flagIsSet(saved_.logFlag))
        setLogging(flagIsSet(next.logFlag));
    link().hold(false);
    // What the file says now is what this run started from: the exit writes only what
    // changes after this.
    saved_ = next;
    startValues_ = snapshotSettings(*file);
    settings_ = std::move(file);
    return true;
}

// --- port ---------------------------------------------------------------------------

int Server::portNumber() const
{
    if (port_.isOpen())
        return port_.ComNumber();
    return isWaitingForPort() ? lostPort_ : 0;
}

QString Server::portDevice(int n) const
{
    return n == PortMap::kTcpPort ? port_.portMap().tcpAddress() : port_.portMap().devicePath(n);
}

void Server::markEntry(int n, bool waited)
{
    if (n == 0)
        return;
    const QString device =
        waited ? QStringLiteral("%1: not present; waited for").arg(portDevice(n)) : portDevice(n);
    auto at = portList_.begin();
    while (at != portList_.end() && at->number != n &&
           (at->number == 0 || (at->number < n && at->number != PortMap::kTcpPort)))
        ++at;
    if (at != portList_.end() && at->number == n)
        at->device = device;
    else if (n == PortMap::kTcpPort)
        portList_.append({tcpEntry(port_.portMap().tcpAddress()).text, n, device});
    else
        portList_.insert(at, {QStringLiteral("COM%1").arg(n), n, device});
}

void Server::openStoredPort(int n)
{
    // A number that names no port leaves "No Device", as when none is stored.
    if (n == 0 || portDevice(n).isEmpty())
        return;
    port_.close();
    port_.setComNumber(n);
    if (const auto error = port_.open()) {
        port_.setComNumber(0);
        const bool absent = error->kind == QLatin1String("ENoDevice");
        const bool busy = n == PortMap::kTcpPort && error->kind == QLatin1String("EAlreadyOpen");
        if (absent || busy)
            waitForPort(n, busy ? QStringLiteral("is in use") : QStringLiteral("is not present"));
        else
            dialogs_.message(error->messageText());
    } else {
        markEntry(n, false);
        if (const QString exposed = port_.exposedAddress(); !exposed.isEmpty())
            StderrDialogs::print(QStringLiteral("listening on %1, which is not a loopback address: "
                                                "anyone who can reach it can read and write the "
                                                "mounted disk images")
                                     .arg(exposed));
    }
    emit portChanged(portNumber());
}

void Server::waitForPort(int n, const QString& why)
{
    lostPort_ = n;
    lostIdentity_.reset(); // never open: whatever comes under its name is taken
    markEntry(n, true);
    reconnectTimer_.start();
    const QString name =
        n == PortMap::kTcpPort ? QStringLiteral("TCP") : QStringLiteral("COM%1").arg(n);
    const QString text = QStringLiteral("%1 (%2) %3; waiting for it").arg(name, portDevice(n), why);
    StderrDialogs::print(text);
    logNote(text);
}

void Server::logNote(const QString& text)
{
    link().post([this, text] {
        if (isLoggingOn())
            engine_.AddLogLine(text);
    });
}

bool Server::selectPort(int n)
{
    if (lostPort_ != 0)
        markEntry(lostPort_, false);
    lostPort_ = 0;
    lostIdentity_.reset();
    reconnectTimer_.stop();
    if (n == port_.ComNumber() && (n == 0 || port_.isOpen()))
        return true;
    port_.close();
    port_.setComNumber(n);
    if (n != 0) {
        if (const auto error = port_.open()) {
            port_.setComNumber(0);
            dialogs_.message(openFailureText(*error, n, port_.portMap()));
        } else if (const QString exposed = port_.exposedAddress(); !exposed.isEmpty()) {
            StderrDialogs::print(QStringLiteral("listening on %1, which is not a loopback address: "
                                                "anyone who can reach it can read and write the "
                                                "mounted disk images")
                                     .arg(exposed));
        }
    }
    emit portChanged(port_.ComNumber());
    return port_.ComNumber() == n;
}

bool Server::setBaud(qint32 baud)
{
    const qint32 before = port_.Baud();
    const auto error = port_.setBaud(baud);
    if (!error)
        return true;
    // The rate in force stays the one stored, and the one saved at exit.
    port_.setBaud(before);
    dialogs_.error(error->messageText());
    return false;
}

void Server::portFailed(const PortError& error)
{
    // The port has closed itself; fall back at once, tell the operator after the event,
    // and look for the same device again until it is back or another port is chosen.
    lostPort_ = port_.ComNumber();
    lostIdentity_.reset();
    if (!port_.isTcp())
        lostIdentity_ = port_.identity();
    port_.setComNumber(0);
    // The next line starts clean: no request is completed by bytes of another.
    link().post([this] { engine_.ResetReceiveState(); });
    // A pseudo-terminal's number goes to the next program that asks: never taken again
    // by itself.
    if (lostPort_ != 0 && !(lostIdentity_ && lostIdentity_->isPseudoTerminal())) {
        reconnectTimer_.start();
        markEntry(lostPort_, true);
    }
    emit portChanged(portNumber());
    const QString text = error.messageText();
    QTimer::singleShot(0, this, [this, text] { dialogs_.message(text); });
}

void Server::tryReconnect()
{
    const int n = lostPort_;
    if (n == 0 || port_.isOpen())
        return reconnectTimer_.stop();
    port_.setComNumber(n);
    // Only the device that went: another one under its name is left alone.
    if (port_.open(lostIdentity_)) {
        port_.setComNumber(0); // not there yet, or not ours yet: try again later
        return;
    }
    lostPort_ = 0;
    lostIdentity_.reset();
    reconnectTimer_.stop();
    markEntry(n, false);
    emit portChanged(n);
    const QString text =
        QStringLiteral("Reconnected to %1 (%2)")
            .arg(port_.isTcp() ? QStringLiteral("TCP") : QStringLiteral("COM%1").arg(n),
                 portDevice(n));
    StderrDialogs::print(text);
    logNote(text);
}

// --- drives and printer -------------------------------------------------------------

QString Server::diskPath(int n) const
{
    QString path;
    port_.link().call([&] { path = drives_[n]->DiskPath(); });
    return path;
}

bool Server::isLoaded(int n) const
{
    bool loaded = false;
    port_.link().call([&] { loaded = drives_[n]->isLoaded(); });
    return loaded;
}

bool Server::insertDisk(int n, const QString& path, bool protect)
{
    // One action: no request finds the disk in before its protection.
    bool made = false;
    link().call([&] {
        drives_[n]->SetDiskPath(path);
        if (protect)
            drives_[n]->SetWriteProtect(true);
        made = drives_[n]->madeImage() && drives_[n]->isLoaded();
    });
    return made;
}

bool Server::insertDiskFile(int n, int fd, const QString& path, bool protect)
{
    bool loaded = false;
    link().call([&] {
        loaded = drives_[n]->SetDiskFile(fd, path);
        if (loaded && protect)
            drives_[n]->SetWriteProtect(true);
    });
    return loaded;
}

MountedFiles Server::mountedFiles() const
{
    MountedFiles files;
    for (int n = 0; n < kDriveCount; ++n)
        files.push_back(drives_[n]->mountedFile());
    return files;
}

bool Server::writeProtect(int n) const
{
    bool on = false;
    port_.link().call([&] { on = drives_[n]->WriteProtect(); });
    return on;
}

void Server::setWriteProtect(int n, bool on)
{
    link().call([&] { drives_[n]->SetWriteProtect(on); });
}

Server::Snapshot Server::snapshot() const
{
    Snapshot s;
    port_.link().call([&] {
        for (int n = 0; n < kDriveCount; ++n) {
            DriveState& d = s.drives[size_t(n)];
            d.path = drives_[n]->DiskPath();
            d.protect = drives_[n]->WriteProtect();
            d.readOnly = drives_[n]->isLoaded() && drives_[n]->isReadOnly();
        }
        s.printerPending = printBuffer_.GetBuffer().size();
    });
    return s;
}

bool Server::isReadOnly(int n) const
{
    bool readOnly = false;
    port_.link().call([&] { readOnly = drives_[n]->isLoaded() && drives_[n]->isReadOnly(); });
    return readOnly;
}

Paper Server::printerPaper() const
{
    const SettingsFile file(settingsPath());
    const std::optional<QByteArray> name = file.value("Printer", "Paper");
    const std::optional<Paper> paper = name ? paperFromName(*name) : std::nullopt;
    return paper ? *paper : localePaper();
}

void Server::flushPrinter()
{
    link().call([&] {
        printBuffer_.Flush();
        afterNotifications(); // the bytes waiting are reported as after a request
    });
}

bool Server::setBaudAndShow(qint32 baud)
{
    if (!setBaud(baud))
        return false;
    emit baudChanged(baud);
    return true;
}

void Server::setLoggingAndShow(bool on)
{
    setLogging(on);
    emit loggingChanged(on);
}

void Server::ejectDisk(int n)
{
    link().call([&] { drives_[n]->EjectDisk(); });
}

QByteArray Server::printBuffer() const
{
    QByteArray bytes;
    port_.link().call([&] { bytes = printBuffer_.GetBuffer(); });
    return bytes;
}

void Server::setPrintBuffer(const QByteArray& bytes)
{
    link().call([&] {
        printBuffer_.SetBuffer(bytes);
        printBuffer_.flushBeyondBound();
        afterNotifications();
    });
}

// --- reports ------------------------------------------------------------------------

void Server::serve(BytePort& port, uint16_t count)
{
    engine_.TriggerAvail(port, count);
    afterNotifications();
}

void Server::appendLine(const QString& line)
{
    {
        std::lock_guard lock(reports_->mutex);
        reports_->logLines.emplace_back(line);
    }
    reportsChanged();
}

void Server::appendSectorLine(const SectorLogLine& line)
{
    {
        std::lock_guard lock(reports_->mutex);
        reports_->logLines.emplace_back(line);
    }
    reportsChanged();
}

void Server::afterNotifications()
{
    const int pending = int(printBuffer_.GetBuffer().size());
    const bool pendingChanged = pending != reportedPending_;
    if (!stats_.takeChanged() && !pendingChanged)
        return;
    reportedPending_ = pending;
    // The numbers only: the texts are made on this thread at the hand-over, so that a busy
    // link writes out no text that nobody sees.
    {
        std::lock_guard lock(reports_->mutex);
        reports_->statistics = stats_;
        if (pendingChanged)
            reports_->printerPending = pending;
    }
    reportsChanged();
}

int Server::putOutLeds()
{
    const auto now = LedClock::Clock::now();
    const std::vector<int> out = ledClock_.expire(now);
    if (!out.empty()) {
        {
            std::lock_guard lock(reports_->mutex);
            for (const int n : out)
                reports_->leds[std::size_t(n)] = LedClock::Led::Off;
        }
        reportsChanged(Urgent);
    }
    return ledClock_.msUntilNext(now);
}

void Server::reportsChanged(Urgency urgency)
{
    // An LED that goes on or out is shown at once, with whatever else waits.
    if (urgency == Urgent) {
        if (!urgentPosted_.exchange(true))
            QMetaObject::invokeMethod(this, &Server::deliverUrgent, Qt::QueuedConnection);
        return;
    }
    // While hand-overs run every interval nothing needs to be asked; otherwise one wake-up
    // of this thread starts them, however many requests come meanwhile.
    if (!handingOver_.load() && !startPosted_.exchange(true))
        QMetaObject::invokeMethod(this, &Server::startHandOvers, Qt::QueuedConnection);
}

void Server::deliverUrgent()
{
    urgentPosted_.store(false);
    // The drives alone: the rest keeps its interval.
    DriveCalls calls;
    LedReports leds;
    {
        std::lock_guard lock(reports_->mutex);
        std::swap(calls, reports_->driveCalls);
        std::swap(leds, reports_->leds);
    }
    showDrives(calls, leds);
}

void Server::showDrives(const DriveCalls& calls, const LedReports& leds)
{
    std::array<bool, kDriveCount> changed{};
    for (const auto& [n, call] : calls) {
        changed[n] = true;
        if (driveViews_[n])
            call(*driveViews_[n]);
    }
    for (int n = 0; n < kDriveCount; ++n)
        if (changed[n])
            emit driveChanged(n);
    showLeds(leds);
}

void Server::showLeds(const LedReports& leds)
{
    for (int n = 0; n < kDriveCount; ++n) {
        if (!leds[n])
            continue;
        const LedClock::Led led = *leds[n];
        shownLeds_[n] = led;
        // Lit until told otherwise: the clock on the link thread says when it goes out.
        if (DriveView* view = driveViews_[n])
            led == LedClock::Led::Off   ? view->LEDsOff()
            : led == LedClock::Led::Red ? view->WriteLEDOn(0)
                                        : view->ReadLEDOn(0);
        emit driveLedChanged(n, led);
    }
}

void Server::startHandOvers()
{
    startPosted_.store(false);
    if (handOverTimer_.isActive())
        return;
    handingOver_.store(true);
    const qint64 since = lastHandOver_.isValid() ? lastHandOver_.elapsed() : kReportIntervalMs;
    if (since >= kReportIntervalMs) {
        deliverReports();
        handOverTimer_.start(kReportIntervalMs);
    } else {
        handOverTimer_.start(int(kReportIntervalMs - since));
    }
}

void Server::handOverTick()
{
    if (deliverReports()) {
        handOverTimer_.start(kReportIntervalMs);
        return;
    }
    // Nothing came for a whole interval: rest until the link thread asks again. What it
    // gathered while this was decided is handed over at once.
    handingOver_.store(false);
    bool waiting;
    {
        std::lock_guard lock(reports_->mutex);
        waiting = reports_->any();
    }
    if (waiting)
        startHandOvers();
}

bool Server::deliverReports()
{
    lastHandOver_.restart();
    Reports taken;
    {
        std::lock_guard lock(reports_->mutex);
        if (!reports_->any())
            return false;
        std::swap(taken.logLines, reports_->logLines);
        std::swap(taken.statistics, reports_->statistics);
        std::swap(taken.driveCalls, reports_->driveCalls);
        std::swap(taken.leds, reports_->leds);
        std::swap(taken.driveMessages, reports_->driveMessages);
        std::swap(taken.printerLines, reports_->printerLines);
        std::swap(taken.printerShown, reports_->printerShown);
        std::swap(taken.printerPending, reports_->printerPending);
    }
    if (taken.statistics) {
        QStringList texts;
        texts.reserve(Statistics::FieldCount);
        for (int f = 0; f < Statistics::FieldCount; ++f)
            texts << taken.statistics->text(Statistics::Field(f));
        emit statisticsChanged(texts);
    }
    if (!taken.logLines.empty()) {
        QStringList lines;
        lines.reserve(qsizetype(taken.logLines.size()));
        for (const auto& line : taken.logLines) {
            if (const auto* sector = std::get_if<SectorLogLine>(&line))
                lines << sector->text();
            else
                lines << std::get<QString>(line);
        }
        emit logLinesAdded(lines);
    }
    if (taken.printerPending)
        emit printerPendingChanged(*taken.printerPending);
    showDrives(taken.driveCalls, taken.leds);
    if (!taken.printerLines.isEmpty()) {
        printerPages_.addLines(taken.printerLines);
        lastFlushPages_.clear();
        lastFlushPages_.addLines(taken.printerLines);
        emit printerLinesAdded(taken.printerLines);
    }
    if (printerView_) {
        if (!taken.printerLines.isEmpty())
            printerView_->appendLines(taken.printerLines);
        if (taken.printerShown)
            printerView_->showAndRaise();
    }
    // Last: a box waits for the operator, and the reports above are shown meanwhile.
    for (const QString& text : taken.driveMessages)
        dialogs_.message(text);
    return true;
}

} // namespace halvex
