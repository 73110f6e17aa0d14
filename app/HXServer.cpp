#include "app/HXServer.h"

#include "app/ActivityLogView.h"
#include "app/QtDialogs.h"
#include "drives/DrivePanel.h"
#include "printer/VirtualPrinterForm.h"
#include "resources/Artwork.h"
#include "serial/MachineType.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>


namespace halvex {

namespace {

constexpr int kLogStep = 24;
constexpr int kStatisticsStep = 20;
constexpr int kSlideIntervalMs = 5;

// Without a display nobody can answer a box: say it on standard error and go on.
bool headless() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

} // namespace

THXForm::THXForm(const QString& settingsPath, Dialogs* dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    if (!dialogs) {
        if (headless())
            ownDialogs_ = std::make_unique<StderrDialogs>();
        else
            ownDialogs_ = std::make_unique<QtDialogs>(this);
        dialogs = ownDialogs_.get();
    }
    dialogs_ = dialogs;
    server_ = std::make_unique<Server>(*dialogs_);

    setWindowTitle(QStringLiteral("Halvex Server"));
    setWindowIcon(windowIcon());
    // A face with the metrics the layout was drawn for: captions fit their boxes.
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(11);
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Base));
    setPalette(pal);
    setAutoFillBackground(true);
    setFixedSize(kClientWidth, kClientHeight);

    buildControls();
    FormCreate(settingsPath);
}

THXForm::~THXForm()
{
    FormDestroy();
    // The port closes first, then the drives close their images; then the views go.
    server_.reset();
    delete DrivePanel;
    DrivePanel = nullptr;
}

// --- layout -------------------------------------------------------------------------

void THXForm::buildControls()
{
    Image1 = new QLabel(this);
    Image1->setGeometry(256, 16, 177, 49);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setPixmap(logoPixmap().scaled(177, 49, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    // Created in tab order.
    DrivePanel = new QWidget(this);
    DrivePanel->setGeometry(8, 8, 237, 272);

    CoCoType = new QToolButton(this);
    CoCoType->setGeometry(256, 136, 169, 145);
    CoCoType->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    CoCoType->setIconSize(QSize(128, 92));
    CoCoType->setText(QString::fromLatin1(kNotYetDetermined));
    connect(CoCoType, &QToolButton::clicked, this, &THXForm::CoCoTypeClick);

    CheckBoxLogging = new QCheckBox(QStringLiteral("Logging"), this);
    CheckBoxLogging->setGeometry(256, 72, 65, 17);
    connect(CheckBoxLogging, &QCheckBox::toggled, this, &THXForm::CheckBoxLoggingClick);

    PortComboBox = new QComboBox(this);
    PortComboBox->setGeometry(256, 104, 169, 22);
    connect(PortComboBox, &QComboBox::activated, this, &THXForm::COMBoxClick);

    CheckBoxStatistics = new QCheckBox(QStringLiteral("Statistics"), this);
    CheckBoxStatistics->setGeometry(360, 72, 65, 17);
    connect(CheckBoxStatistics, &QCheckBox::toggled, this, &THXForm::CheckBoxStatisticsClick);

    MemoLog = new ActivityLogView(this);
    MemoLog->setGeometry(8, 296, 417, 233);

    ClearLogButton = new QPushButton(QStringLiteral("Clear Log"), this);
    ClearLogButton->setGeometry(32, 544, 75, 25);
    connect(ClearLogButton, &QPushButton::clicked, this, &THXForm::ClearLogButtonClick);

    CopyLogButton = new QPushButton(QStringLiteral("Copy Log"), this);
    CopyLogButton->setGeometry(328, 544, 75, 25);
    connect(CopyLogButton, &QPushButton::clicked, this, &THXForm::CopyLogButtonClick);

    buildStatistics();

    setTabOrder(DrivePanel, CoCoType);
    setTabOrder(CoCoType, CheckBoxLogging);
    setTabOrder(CheckBoxLogging, PortComboBox);
    setTabOrder(PortComboBox, CheckBoxStatistics);
    setTabOrder(CheckBoxStatistics, MemoLog);
    setTabOrder(MemoLog, ClearLogButton);
    setTabOrder(ClearLogButton, CopyLogButton);
    setTabOrder(CopyLogButton, GroupBoxStatistics);

    LoggingTimerEffects.setInterval(kSlideIntervalMs);
    StatisticsTimerEffects.setInterval(kSlideIntervalMs);
    connect(&LoggingTimerEffects, &QTimer::timeout, this, &THXForm::LoggingTimerEffectsTimer);
    connect(&StatisticsTimerEffects, &QTimer::timeout, this,
            &THXForm::StatisticsTimerEffectsTimer);
}

void THXForm::buildStatistics()
{
    GroupBoxStatistics = new QGroupBox(QStringLiteral("Statistics"), this);
    GroupBoxStatistics->setGeometry(440, 16, 201, 265);
    constexpr int kRowTop = 16, kRowStep = 24, kLabelRight = 81, kFieldLeft = 89;
    for (int f = 0; f < Statistics::FieldCount; ++f) {
        const auto field = Statistics::Field(f);
        const int top = kRowTop + f * kRowStep;
        auto* label = new QLabel(Statistics::labelCaption(field), GroupBoxStatistics);
        label->adjustSize();
        label->setGeometry(kLabelRight - label->width(), top + 4, label->width(), 13);
        auto* edit = new QLineEdit(Statistics::startText(field), GroupBoxStatistics);
        edit->setGeometry(kFieldLeft, top, 96, 21);
        edit->setReadOnly(true);
        label->setBuddy(edit);
        StatisticsFields[f] = edit;
    }
}

void THXForm::showStatistics(const QStringList& texts)
{
    for (int f = 0; f < Statistics::FieldCount && f < texts.size(); ++f) {
        QLineEdit* field = StatisticsFields[f];
        if (field->text() != texts[f]) {
            field->setText(texts[f]);
            field->setCursorPosition(0); // a long percentage shows its first digits
        }
    }
}

// --- start and end ------------------------------------------------------------------

void THXForm::FormCreate(const QString& settingsPath)
{
    connect(server_.get(), &Server::statisticsChanged, this, &THXForm::showStatistics);
    connect(server_.get(), &Server::logLinesAdded, this, [this](const QStringList& lines) {
        for (const QString& line : lines)
            MemoLog->appendLine(line);
    });
    connect(server_.get(), &Server::portChanged, this, &THXForm::showPort);
    PrinterWindow = new TVirtualPrinterForm(this);
    server_->setPrinterView(PrinterWindow);
    DrivePanel->resize(0, 0);
    createDrives();
    server_->start(settingsPath);
    FillPortList();
    readSettingsFile();
    MemoLog->clear();
}

void THXForm::FormDestroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    try {
        server_->finish({CheckBoxLogging->isChecked() ? 1 : 0,
                         CheckBoxStatistics->isChecked() ? 1 : 0, y(), x()});
    } catch (const std::exception& e) {
        // The event loop has ended: the box must be modal to be seen at all.
        StderrDialogs::print(QString::fromUtf8(e.what()));
        if (!headless())
            QMessageBox::critical(nullptr, QStringLiteral("Error"), QString::fromUtf8(e.what()));
    }
    server_->setPrinterView(nullptr);
    delete PrinterWindow;
    PrinterWindow = nullptr;
}

void THXForm::closeEvent(QCloseEvent* event)
{
    event->accept();
    emit closing();
}

void THXForm::createDrives()
{
    for (int k = 0; k < kDriveCount; ++k) {
        auto* panel = new TVDrivePanel(DrivePanel);
        const int n = kDriveCount - 1 - k;
        Drives[n] = panel;
        panel->move(0, k * panel->height());
        panel->setVisible(true);
        panel->setEnabled(true);
        panel->setDriveNumText(QString::number(n));
        panel->setDialogs(dialogs_);
        server_->setDriveView(n, panel);
        connect(panel, &TVDrivePanel::insertClicked, this, [this, n] { insertClicked(n); });
        connect(panel, &TVDrivePanel::ejectClicked, this, [this, n] { server_->ejectDisk(n); });
        DrivePanel->resize(panel->width(), DrivePanel->height() + panel->height());
    }
}

void THXForm::insertClicked(int n)
{
    // Only an empty drive takes a disk from the slot.
    if (!server_->diskPath(n).isEmpty())
        return;
    const QString path = dialogs_->chooseFile(TVDrive::dialogTitle(n), TVDrive::imageFilters());
    if (!path.isEmpty())
        server_->insertDisk(n, path);
}

void THXForm::FillPortList()
{
    PortComboBox->clear();
    for (const PortEntry& e : server_->portList()) {
        PortComboBox->addItem(e.text, e.number);
        if (!e.device.isEmpty())
            PortComboBox->setItemData(PortComboBox->count() - 1, e.device, Qt::ToolTipRole);
    }
    showPort(server_->portNumber());
}

void THXForm::readSettingsFile()
{
    const SavedSettings& s = server_->saved();
    // The server has set the stored rate already (or reported its refusal).
    if (machineTypeForBaud(s.baud))
        ApplyCoCoType(server_->baud());
    CheckBoxLogging->setChecked(flagIsSet(s.logFlag));
    CheckBoxStatistics->setChecked(flagIsSet(s.statsFlag));
    move(x(), s.top);
    move(s.left, y());
}

// --- port and machine type ----------------------------------------------------------

int THXForm::selectedPortNumber() const
{
    const int index = PortComboBox->currentIndex();
    return index < 0 ? 0 : PortComboBox->itemData(index).toInt();
}

void THXForm::selectNoDevice() { PortComboBox->setCurrentIndex(0); }

void THXForm::showPort(int n)
{
    const int entry = PortComboBox->findData(n);
    PortComboBox->setCurrentIndex(entry >= 0 ? entry : 0);
}

void THXForm::COMBoxClick()
{
    const int n = PortComboBox->currentIndex() <= 0 ? 0 : selectedPortNumber();
    if (n == server_->portNumber())
        return;
    if (!server_->selectPort(n))
        selectNoDevice();
}

void THXForm::CoCoTypeClick() { ApplyCoCoType(nextCoCoBaud(server_->baud())); }

void THXForm::ApplyCoCoType(qint32 baud)
{
    const MachineType* type = machineTypeForBaud(baud);
    if (!type)
        return;
    // The rate first: a line that refuses it leaves the button as it was.
    if (baud != server_->baud() && !server_->setBaud(baud))
        return;
    CoCoType->setText(QString::fromLatin1(type->caption));
    CoCoType->setIcon(QIcon(machinePicture(QString::fromLatin1(type->picture))));
}

// --- log and statistics panels ------------------------------------------------------

void THXForm::ClearLogButtonClick() { MemoLog->clear(); }

void THXForm::CopyLogButtonClick() { MemoLog->copyAllToClipboard(); }

void THXForm::CheckBoxLoggingClick()
{
    server_->setLogging(CheckBoxLogging->isChecked());
    if (CheckBoxLogging->isChecked()) {
        LoggingDirection = 1;
        LoggingTarget = height() + MemoLog->height() + 54;
    } else {
        LoggingDirection = 0;
        LoggingTarget = height() - MemoLog->height() - 54;
    }
    LoggingTimerEffects.start();
}

void THXForm::LoggingTimerEffectsTimer()
{
    const int step = LoggingDirection == 1 ? kLogStep : -kLogStep;
    setFixedHeight(height() + step);
    if (LoggingDirection == 1 ? height() >= LoggingTarget : height() <= LoggingTarget)
        LoggingTimerEffects.stop();
}

void THXForm::CheckBoxStatisticsClick()
{
    if (CheckBoxStatistics->isChecked()) {
        StatisticsDirection = 1;
        StatisticsTarget = width() + GroupBoxStatistics->width() + 10;
    } else {
        StatisticsDirection = 0;
        StatisticsTarget = width() - GroupBoxStatistics->width() - 10;
    }
    StatisticsTimerEffects.start();
}

void THXForm::StatisticsTimerEffectsTimer()
{
    const int step = StatisticsDirection == 1 ? kStatisticsStep : -kStatisticsStep;
    setFixedWidth(width() + step);
    MemoLog->resize(MemoLog->width() + step, MemoLog->height());
    CopyLogButton->move(CopyLogButton->x() + step, CopyLogButton->y());
    if (StatisticsDirection == 1 ? width() >= StatisticsTarget : width() <= StatisticsTarget)
        StatisticsTimerEffects.stop();
}

} // namespace halvex
