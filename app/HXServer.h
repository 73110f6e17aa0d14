#pragma once

#include "gui/RefreshThrottle.h"
#include "platform/BytePath.h"
#include "protocol/Statistics.h"
#include "server/Server.h"

#include <QTimer>
#include <QWidget>

#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QFocusFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace halvex {

class ActivityLogView;
class Dialogs;
struct DiskSet;
class ImageLibrary;
struct LibraryImage;
class TVDrivePanel;
class TVirtualPrinterForm;

// The main window: four drive panels, the port list, the machine-type button, the
// sliding activity log and statistics panels, and the printer window. It is the view of
// a Server that it makes for the whole run: it shows what the server reports and passes
// the operator's actions on.
class THXForm final : public QWidget {
    Q_OBJECT
public:
    // settingsPath: where the settings file lives (empty: the per-user default).
    // dialogs: the boxes and dialogs (empty: Qt's own, or standard error without a display).
    explicit THXForm(const BytePath& settingsPath = BytePath(), Dialogs* dialogs = nullptr,
                     QWidget* parent = nullptr);
    ~THXForm() override;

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

    Server& server() { return *server_; }
    TVDrivePanel* drive(int n) const { return Drives[n]; }
    TVirtualPrinterForm* printerWindow() const { return PrinterWindow; }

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
    void FormCreate(const BytePath& settingsPath);
    void FormDestroy();
    void createDrives();
    void FillPortList();
    void readSettingsFile();
    void showPort(int n);
    void selectNoDevice();
    int selectedPortNumber() const;
    void insertClicked(int n);
    // A file chosen in the dialog or dropped on drive n goes in (a zip archive is refused).
    void insertFile(int n, const QString& path);
    // The image library of the settings file, opened (and its folder made) at first use.
    ImageLibrary& library();
    // Its images, newest first; none while its folder does not exist.
    QList<LibraryImage> libraryImages();
    void insertFromLibrary(int n, const QByteArray& name);
    // Unpacks a zip archive's images into the library and inserts one of them.
    void insertFromZip(int n, const QString& path);
    // Disk sets of the library: their names (as the library writes them), a load, the
    // drives saved as a set, a zip's disks offered as one, the next disk of a drive's
    // sequence and where the drive is in it ("2 of 4"; empty: in none).
    QStringList setNames();
    void loadDiskSet(const QString& name);
    void saveDrivesAsSet();
    void offerSet(const QString& archive, const QList<QByteArray>& images);
    void saveSet(const DiskSet& set);
    void nextDisk(int n);
    QString sequencePosition(int n);
    // The statistics fields show the texts the server hands over (at most every
    // Server::kReportIntervalMs). While the panel is closed they are brought up to date at most
    // once a second, and at once as it opens: laying out texts that nobody sees costs as much as
    // showing them.
    void showStatistics(const QStringList& texts);
    void applyStatistics(const QStringList& texts);
    void applyPendingStatistics();
    void placeWindow(QPoint framePos);
    QPoint framePosition() const;
    bool waitingForFrame() const;
    void placeFramedWindow();
    // A closed panel's controls are hidden, so that neither Tab nor a screen reader
    // reaches what the window does not show; they show again as the panel opens.
    void showLogPanel(bool shown);
    void showStatisticsPanel(bool shown);
    // A test seam: the window's and the log's geometry on standard error.
    void printGeometry();

    // Controls, named as the operator's console knows them; each carries its name as its
    // object name (the statistics fields StatisticsField0, 1, ...).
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
    // The frame round the log while the keyboard has moved the focus to it.
    QFocusFrame* LogFocusMark = nullptr;
    std::array<QLineEdit*, Statistics::FieldCount> StatisticsFields{};
    QTimer LoggingTimerEffects;
    QTimer StatisticsTimerEffects;
    // The newest texts for the closed statistics panel, not yet in its fields.
    QStringList pendingStatistics_;
    RefreshThrottle closedStatistics_{1000, this, &THXForm::applyPendingStatistics};

    std::unique_ptr<Dialogs> ownDialogs_;
    Dialogs* dialogs_ = nullptr;
    std::unique_ptr<Server> server_;
    BytePath libraryFolder_;
    qint64 maxUpload_ = 0; // the most an archive may unpack to
    std::unique_ptr<ImageLibrary> library_;
    TVirtualPrinterForm* PrinterWindow = nullptr;
    std::array<TVDrivePanel*, 4> Drives{};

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
