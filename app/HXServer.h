#pragma once

#include "protocol/EngineInterfaces.h"
#include "protocol/ProtocolEngine.h"
#include "protocol/Statistics.h"

#include "app/RefreshThrottle.h"

#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace halvex {

class ActivityLogView;
class ComPort;
class SettingsFile;
class TVDrivePanel;
class TVirtualPrinterForm;
struct PortError;

// The main window: four drive panels, the port list, the machine-type button, the
// sliding activity log and statistics panels. It owns the port, the drives, the printer
// window, the settings file and the protocol engine for the whole run.
class THXForm final : public QWidget, public ActivityLog {
    Q_OBJECT
public:
    using Notice = std::function<void(const QString& text)>;
    // settingsPath: where the settings file lives (empty: the per-user default).
    // notice: when given, takes the texts of the warning and message boxes instead, so
    // that tests never wait for an operator.
    explicit THXForm(const QString& settingsPath = QString(), Notice notice = {},
                     QWidget* parent = nullptr);
    ~THXForm() override;

    // Boxes that wait for the operator.
    Notice warningBox;
    Notice messageBox;

    // ActivityLog
    bool isLoggingOn() const override;
    void appendLine(const QString& line) override;

    // Handlers
    void COMBoxClick();
    void CoCoTypeClick();
    void ApplyCoCoType(qint32 baud);
    void CheckBoxLoggingClick();
    void CheckBoxStatisticsClick();
    void LoggingTimerEffectsTimer();
    void StatisticsTimerEffectsTimer();
    void ClearLogButtonClick();
    void CopyLogButtonClick();

    ProtocolEngine& engine() { return engine_; }
    Statistics& statistics() { return stats_; }
    class ComPort& port() { return *ComPort; }
    TVDrivePanel* drive(int n) const { return Drives[n]; }
    TVirtualPrinterForm* printerWindow() const { return PrinterWindow; }

    // Controls, named as the operator's console knows them.
    QLabel* Image1 = nullptr;
    QToolButton* CoCoType = nullptr;
    QWidget* DrivePanel = nullptr;
    QCheckBox* CheckBoxLogging = nullptr;
    QComboBox* PortComboBox = nullptr;
    QCheckBox* CheckBoxStatistics = nullptr;
    ActivityLogView* MemoLog = nullptr;
    QPushButton* ClearLogButton = nullptr;
    QPushButton* CopyLogButton = nullptr;
    QGroupBox* GroupBoxStatistics = nullptr;
    std::array<QLineEdit*, Statistics::FieldCount> StatisticsFields{};
    QTimer LoggingTimerEffects;
    QTimer StatisticsTimerEffects;

    static constexpr int kClientWidth = 434;
    static constexpr int kClientHeight = 289;
    static constexpr int kMemoLogWidth = 417;
    static constexpr int kMemoLogHeight = 233;
    static constexpr int kCopyLogButtonLeft = 328;
    static constexpr int kGroupBoxStatisticsWidth = 201;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void buildStatistics();
    void FormCreate(const QString& settingsPath);
    void FormDestroy();
    void SetUpComPort();
    void createDrives();
    void FillPortList();
    void readSettingsFile();
    void writeSettingsFile();
    void portFailed(const PortError& error);
    void selectNoDevice();
    int selectedPortNumber() const;
    void placeWindow(QPoint framePos);
    QPoint framePosition() const;
    bool waitingForFrame() const;
    void placeFramedWindow();
    // A test seam: the window's and the log's geometry on standard error.
    void printGeometry() const;

    Statistics stats_;
    SystemClock clock_;
    ProtocolEngine engine_{stats_, *this, clock_};
    class ComPort* ComPort = nullptr;
    TVirtualPrinterForm* PrinterWindow = nullptr;
    std::unique_ptr<SettingsFile> IniFile;
    std::array<TVDrivePanel*, 4> Drives{};

    // The statistics fields catch up with the counters at most every 40 ms while the
    // link is busy: redrawing them per request would cost more than serving it.
    void refreshStatisticsFields();
    RefreshThrottle fieldRefresh_{40, this, &THXForm::refreshStatisticsFields};

    int StatisticsTarget = 0;
    int StatisticsDirection = 0;
    int LoggingTarget = 0;
    int LoggingDirection = 0;
    int slideWidth_ = kClientWidth;
    int slideHeight_ = kClientHeight;
    QPoint framePos_{30, 30}; // the outer position the settings gave
    bool framed_ = false;     // the window manager has framed the shown window
    bool placing_ = false;    // framed, and on its way to framePos_
    bool destroyed_ = false;

signals:
    // The operator (or a signal) closed the window: the program ends.
    void closing();
};

} // namespace halvex
