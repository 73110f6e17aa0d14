#pragma once

#include "drives/VirtualDrive.h"
#include "link/ComPort.h"
#include "link/PortList.h"
#include "printer/PrintBuffer.h"
#include "printer/PrinterPages.h"
#include "printer/PrinterPdf.h"
#include "protocol/ProtocolEngine.h"
#include "protocol/Statistics.h"
#include "server/Dialogs.h"
#include "server/LedClock.h"
#include "server/SettingsFile.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace halvex {

// What a view keeps of its own and hands back for the settings file at exit.
struct ViewSettings {
    int logFlag = 0;
    int statsFlag = 0;
    int top = 30;
    int left = 30;
};

// The server without any widget: the serial link on its own thread with the receive
// engine, the statistics, the four drives, the printer buffer, the port list and the
// settings file with its start and exit sequences. Views (the main window, or nothing
// when headless) show what it reports and pass the operator's actions on. Its methods
// are called on the thread that made it; the link thread runs the requests and the
// actions that touch the line, the drives or the printer buffer.
class Server final : public QObject, private ActivityLog {
    Q_OBJECT
public:
    explicit Server(Dialogs& dialogs, QObject* parent = nullptr);
    ~Server() override;

    // The start sequence: the settings file (empty path: the per-user default) with its
    // port map, the port list, then the stored port, rate, printer bytes and images.
    // Returns what the file held.
    const SavedSettings& start(const BytePath& settingsPath = BytePath());
    // The exit sequence: writes the settings file, with the view's own flags and position:
    // the keys that this run changed and those that the file lacks, so that a hand edit
    // of the file meanwhile stays. Throws SettingsWriteError when the file cannot be
    // written.
    void finish(const ViewSettings& view);
    // Reads the settings file again and applies what changed in it since it was last
    // read: the port map and port, the rate, the disks and their protection, logging.
    // False when the file could not be read (nothing changes then).
    bool reload();
    // What start read; the defaults before it.
    const SavedSettings& saved() const { return saved_; }
    BytePath settingsPath() const;

    // Port and rate.
    const QList<PortEntry>& portList() const { return portList_; }
    const PortMap& portMap() const { return port_.portMap(); }
    // The chosen port: the open one, or one that is waited for (0: none).
    int portNumber() const;
    // The device path of port n, or the address the emulator link listens on.
    QString portDevice(int n) const;
    bool isPortOpen() const { return port_.isOpen(); }
    // Opens port n, or closes the port for 0. A port that cannot be opened is reported in
    // a message box and leaves no port open; gives whether n is open now. The operator's
    // choice ends the waiting for a lost port.
    bool selectPort(int n);
    // The chosen port that is not open: waited for, or a pseudo-terminal that hung up
    // (0: none). The exit keeps it in the file.
    int lostPort() const { return lostPort_; }
    // Whether the lost port is tried again about once a second.
    bool isWaitingForPort() const { return reconnectTimer_.isActive(); }
    // How often a lost port is looked for.
    static constexpr int kReconnectIntervalMs = 1000;
    qint32 baud() const { return port_.Baud(); }
    // Sets the rate; a refusal is reported as an error and the former rate stays.
    bool setBaud(qint32 baud);

    bool isLoggingOn() const override { return logging_.load(); }
    void setLogging(bool on) { logging_.store(on); }
    // A line of the program's own in the activity log, while logging is on.
    void logNote(const QString& text);

    // Drives, run between requests.
    QString diskPath(int n) const;
    bool isLoaded(int n) const;
    // Inserts, swaps or (with an empty path) ejects; protect write-protects the new disk.
    // Gives whether the image did not exist and an empty one was made.
    bool insertDisk(int n, const QString& path, bool protect = false);
    // What the start said of drive n's image when it did not exist and was made empty
    // ("drive 0: <path> did not exist; an empty image was made there"); empty otherwise.
    QString madeAtStart(int n) const { return madeAtStart_[n]; }
    // Inserts the image open on fd into drive n (see TVDrive::SetDiskFile: the drive
    // takes fd, and path is what the window and the settings file show). Gives whether
    // drive n holds that file now.
    bool insertDiskFile(int n, int fd, const QString& path, bool protect = false);
    // The file each drive holds (kDriveCount entries; nullopt for an empty drive), read
    // without a round trip to the link thread. A disk goes in only through this thread,
    // so a file not listed here cannot be in a drive until this thread inserts it; the
    // CoCo may eject meanwhile, which only makes the list longer than the truth.
    MountedFiles mountedFiles() const;
    // The operator's write protection of the disk in drive n (see TVDrive).
    bool writeProtect(int n) const;
    void setWriteProtect(int n, bool on);
    void ejectDisk(int n);
    // The printer bytes not yet flushed.
    QByteArray printBuffer() const;
    void setPrintBuffer(const QByteArray& bytes);

    // All four drives and the pending printer bytes in one look, between requests.
    struct DriveState {
        QString path;
        bool protect = false;
        bool readOnly = false;
    };
    struct Snapshot {
        std::array<DriveState, kDriveCount> drives;
        qsizetype printerPending = 0;
    };
    Snapshot snapshot() const;
    // The file of the disk in drive n could only be opened for reading.
    bool isReadOnly(int n) const;
    // Flushes the pending printer bytes, as the printer timer does.
    void flushPrinter();
    // This run's flushed printer output laid out as pages (bounded: the oldest pages
    // go first), and the lines of the last flush alone.
    const PrinterPages& printerPages() const { return printerPages_; }
    const PrinterPages& lastFlushPages() const { return lastFlushPages_; }
    // The paper for printer pages: [Printer] Paper= (Letter or A4) of the settings file as
    // it is now, else (missing or another value) the locale's.
    Paper printerPaper() const;
    // Actions that come from elsewhere than the window (the control API): the same
    // actions, and the views are told, so the window shows them at once.
    bool setBaudAndShow(qint32 baud);
    void setLoggingAndShow(bool on);
    // Runs action with every box it would open gathered into the returned texts instead.
    template <class Action> QStringList gatherMessages(Action&& action)
    {
        QStringList texts;
        dialogs_.gather(texts, std::forward<Action>(action));
        return texts;
    }

    // Where drive and printer changes are shown; the views are called on this thread.
    void setDriveView(int n, DriveView* view) { driveViews_[n] = view; }
    void setPrinterView(PrinterView* view) { printerView_ = view; }
    // Drive n's LED as the views were last told.
    LedClock::Led shownLed(int n) const { return shownLeds_[std::size_t(n)]; }
    // How often log lines, statistics and printer lines reach the views at most: once a
    // second shows the CoCo at work as a system monitor does, and every hand-over wakes
    // this thread and repaints (each one costs the window about a millisecond, half of its
    // CPU time while the CoCo reads). The first report after a pause goes at once, and so
    // does a drive's change: an LED that goes on or out, a disk in or out.
    static constexpr int kReportIntervalMs = 1000;

    // One bytes-available notification, as the link thread hands it over.
    void serve(BytePort& port, uint16_t count);
    // For tests and benchmarks: the link, and the engine (link thread only).
    SerialLink& link() const { return port_.link(); }
    ProtocolEngine& engine() { return engine_; }
    // Hands over the waiting reports now instead of at the next interval; false when
    // nothing waited.
    bool deliverReports();

signals:
    // The ten statistics texts, at most once an interval while they change.
    void statisticsChanged(const QStringList& texts);
    // Log lines since the last report, while logging is on.
    void logLinesAdded(const QStringList& lines);
    // The chosen port changed: n is open or waited for now (0: none, also after a
    // pseudo-terminal hung up). The port list's tooltips say which.
    void portChanged(int n);
    // The rate (machine type) or the logging changed by an action from elsewhere.
    void baudChanged(qint32 baud);
    void loggingChanged(bool on);
    // Drive n showed a change (disk in or out, protection); printer lines were flushed.
    void driveChanged(int n);
    // Drive n's LED went on (green: read, red: write), changed colour or went out.
    void driveLedChanged(int n, halvex::LedClock::Led led);
    void printerLinesAdded(const QList<QByteArray>& lines);
    // The printer bytes waiting for a flush changed (at most once an interval).
    void printerPendingChanged(int pending);

private:
    struct Reports;
    class DriveReporter;
    class PrinterReporter;

    void appendLine(const QString& line) override;
    void appendSectorLine(const SectorLogLine& line) override;
    // Urgent reports (the drives' views: LEDs, disks in and out) are handed over at once;
    // the rest waits for the interval.
    enum Urgency { Bulk, Urgent };
    void reportsChanged(Urgency urgency = Bulk);
    void deliverUrgent();
    using DriveCalls = std::vector<std::pair<int, std::function<void(DriveView&)>>>;
    using LedReports = std::array<std::optional<LedClock::Led>, kDriveCount>;
    void showDrives(const DriveCalls& calls, const LedReports& leds);
    void showLeds(const LedReports& leds);
    // Link thread: puts out the LEDs whose time is up; the milliseconds until the next.
    int putOutLeds();
    void portFailed(const PortError& error);
    void tryReconnect();
    // Opens the stored port n at start or reload; a device that is not there (or a TCP
    // address in use) is waited for as a lost one.
    void openStoredPort(int n);
    void waitForPort(int n, const QString& why);
    // Port n's entry in the list, added when missing; its tooltip says whether it is
    // waited for.
    void markEntry(int n, bool waited);
    void applyPortMap(const SettingsFile& file);
    void afterNotifications();
    int reportedPending_ = 0; // link thread: the bytes waiting last reported
    void startHandOvers();
    void handOverTick();

    CapturingDialogs dialogs_;
    std::atomic<bool> logging_{false};
    SavedSettings saved_;
    QList<PortEntry> portList_;
    std::unique_ptr<SettingsFile> settings_;
    std::array<DriveView*, kDriveCount> driveViews_{};
    std::array<QString, kDriveCount> madeAtStart_;
    int lostPort_ = 0;
    std::optional<DeviceIdentity> lostIdentity_; // the device that went, when it was one
    SettingsSnapshot startValues_;
    QTimer reconnectTimer_;
    PrinterView* printerView_ = nullptr;
    PrinterPages printerPages_;
    PrinterPages lastFlushPages_;

    std::unique_ptr<Reports> reports_;
    // Hand-overs run every interval while the link thread reports, and stop after an
    // interval without news; the link thread then starts them again with one posted call.
    QTimer handOverTimer_;
    QElapsedTimer lastHandOver_;
    std::atomic<bool> handingOver_{false};
    std::atomic<bool> startPosted_{false};
    std::atomic<bool> urgentPosted_{false};
    LedClock ledClock_;                                  // link thread
    std::array<LedClock::Led, kDriveCount> shownLeds_{}; // this thread: as last handed over

    // Link-thread state from here on.
    Statistics stats_;
    SystemClock clock_;
    ProtocolEngine engine_{stats_, *this, clock_};
    std::array<std::unique_ptr<DriveReporter>, kDriveCount> driveReporters_;
    std::array<std::unique_ptr<TVDrive>, kDriveCount> drives_;
    std::unique_ptr<PrinterReporter> printerReporter_;
    PrintBuffer printBuffer_;
    ComPort port_; // last: its link thread ends before the parts it serves go
};

} // namespace halvex
