#include "app/HXServer.h"

#include "app/Accessibility.h"
#include "app/ActivityLogView.h"
#include "app/FieldPainting.h"
#include "app/ScreenPlacement.h"
#include "control/ControlSettings.h"
#include "control/DiskSets.h"
#include "control/ImageLibrary.h"
#include "control/ZipImport.h"
#include "drives/gui/DrivePanel.h"
#include "gui/Artwork.h"
#include "gui/QtDialogs.h"
#include "link/MachineType.h"
#include "platform/FileId.h"
#include "platform/NativePath.h"
#include "printer/gui/VirtualPrinterForm.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QFocusFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

constexpr int kLogStep = 24;
constexpr int kStatisticsStep = 20;
constexpr int kSlideIntervalMs = 5;

// Without a display nobody can answer a box: say it on standard error and go on.
bool headless()
{
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

} // namespace

THXForm::THXForm(const BytePath& settingsPath, Dialogs* dialogs, QWidget* parent)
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
    setWindowIcon(halvex::windowIcon());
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
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(256, 16, 177, 49);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setPixmap(logoPixmap().scaled(177, 49, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    Image1->setAccessibleName(QStringLiteral("Halvex Server"));

    // Created in tab order.
    DrivePanel = new QWidget(this);
    DrivePanel->setObjectName(QStringLiteral("DrivePanel"));
    DrivePanel->setGeometry(8, 8, 237, 272);
    DrivePanel->setAccessibleName(QStringLiteral("Drives"));

    CoCoType = new QToolButton(this);
    CoCoType->setObjectName(QStringLiteral("CoCoType"));
    CoCoType->setGeometry(256, 136, 169, 145);
    CoCoType->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    CoCoType->setIconSize(QSize(128, 92));
    CoCoType->setText(QString::fromLatin1(kNotYetDetermined));
    CoCoType->setAccessibleDescription(QStringLiteral("Machine type: press for the next one"));
    connect(CoCoType, &QToolButton::clicked, this, &THXForm::CoCoTypeClick);

    CheckBoxLogging = new QCheckBox(QStringLiteral("Logging"), this);
    CheckBoxLogging->setObjectName(QStringLiteral("CheckBoxLogging"));
    CheckBoxLogging->setGeometry(256, 72, 65, 17);
    connect(CheckBoxLogging, &QCheckBox::toggled, this, &THXForm::CheckBoxLoggingClick);

    PortComboBox = new QComboBox(this);
    PortComboBox->setObjectName(QStringLiteral("PortComboBox"));
    PortComboBox->setGeometry(256, 104, 169, 22);
    connect(PortComboBox, &QComboBox::activated, this, &THXForm::COMBoxClick);

    CheckBoxStatistics = new QCheckBox(QStringLiteral("Statistics"), this);
    CheckBoxStatistics->setObjectName(QStringLiteral("CheckBoxStatistics"));
    CheckBoxStatistics->setGeometry(360, 72, 65, 17);
    connect(CheckBoxStatistics, &QCheckBox::toggled, this, &THXForm::CheckBoxStatisticsClick);

    MemoLog = new ActivityLogView(this);
    MemoLog->setObjectName(QStringLiteral("MemoLog"));
    MemoLog->setGeometry(8, 296, kMemoLogWidth, kMemoLogHeight);
    // The style draws the log's frame alike with and without the focus: this frame round
    // it, in the highlight colour as the drives' own, shows the focus.
    LogFocusMark = new QFocusFrame(this);
    LogFocusMark->setObjectName(QStringLiteral("LogFocusMark"));
    QPalette markColour = LogFocusMark->palette();
    markColour.setColor(QPalette::WindowText,
                        markColour.color(QPalette::Active, QPalette::Highlight));
    LogFocusMark->setPalette(markColour);
    LogFocusMark->hide();
    MemoLog->installEventFilter(this);

    ClearLogButton = new QPushButton(QStringLiteral("Clear Log"), this);
    ClearLogButton->setObjectName(QStringLiteral("ClearLogButton"));
    ClearLogButton->setGeometry(32, 544, 75, 25);
    connect(ClearLogButton, &QPushButton::clicked, this, &THXForm::ClearLogButtonClick);

    CopyLogButton = new QPushButton(QStringLiteral("Copy Log"), this);
    CopyLogButton->setObjectName(QStringLiteral("CopyLogButton"));
    CopyLogButton->setGeometry(kCopyLogButtonLeft, 544, 75, 25);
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
    // Both panels start closed.
    showLogPanel(false);
    showStatisticsPanel(false);
    installMainWindowAccessibility();

    // Children of the window, so that they can be found by name like the controls.
    LoggingTimerEffects.setParent(this);
    LoggingTimerEffects.setObjectName(QStringLiteral("LoggingTimerEffects"));
    StatisticsTimerEffects.setParent(this);
    StatisticsTimerEffects.setObjectName(QStringLiteral("StatisticsTimerEffects"));
    LoggingTimerEffects.setInterval(kSlideIntervalMs);
    StatisticsTimerEffects.setInterval(kSlideIntervalMs);
    connect(&LoggingTimerEffects, &QTimer::timeout, this, &THXForm::LoggingTimerEffectsTimer);
    connect(&StatisticsTimerEffects, &QTimer::timeout, this, &THXForm::StatisticsTimerEffectsTimer);
}

void THXForm::buildStatistics()
{
    GroupBoxStatistics = new QGroupBox(QStringLiteral("Statistics"), this);
    GroupBoxStatistics->setObjectName(QStringLiteral("GroupBoxStatistics"));
    GroupBoxStatistics->setGeometry(440, 16, kGroupBoxStatisticsWidth, 265);
    constexpr int kRowTop = 16, kRowStep = 24, kLabelRight = 81, kFieldLeft = 89;
    // The window's child, made after the group box: it goes after the fields that use it.
    auto* fieldStyle = new PanelCacheStyle;
    fieldStyle->setParent(this);
    for (int f = 0; f < Statistics::FieldCount; ++f) {
        const auto field = Statistics::Field(f);
        const int top = kRowTop + f * kRowStep;
        auto* label = new QLabel(Statistics::labelCaption(field), GroupBoxStatistics);
        label->adjustSize();
        label->setGeometry(kLabelRight - label->width(), top + 4, label->width(), 13);
        auto* edit = new QLineEdit(Statistics::startText(field), GroupBoxStatistics);
        edit->setGeometry(kFieldLeft, top, 96, 21);
        edit->setReadOnly(true);
        edit->setStyle(fieldStyle);
        edit->setObjectName(QStringLiteral("StatisticsField%1").arg(f));
        label->setBuddy(edit);
        StatisticsFields[f] = edit;
    }
    // Two or three fields change with every served sector: they repaint over this, not
    // over the group box and the window.
    auto* backdrop = new Backdrop(GroupBoxStatistics);
    backdrop->setObjectName(QStringLiteral("StatisticsBackdrop"));
    QRect rows;
    for (QWidget* row : GroupBoxStatistics->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (row != backdrop)
            rows |= row->geometry();
    backdrop->setGeometry(rows);
}

void THXForm::showStatistics(const QStringList& texts)
{
    if (GroupBoxStatistics->isHidden()) {
        pendingStatistics_ = texts;
        closedStatistics_.request();
        return;
    }
    applyStatistics(texts);
}

void THXForm::applyPendingStatistics()
{
    closedStatistics_.refreshed();
    if (pendingStatistics_.isEmpty())
        return;
    applyStatistics(pendingStatistics_);
    pendingStatistics_.clear();
}

void THXForm::applyStatistics(const QStringList& texts)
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

void THXForm::FormCreate(const BytePath& settingsPath)
{
    connect(server_.get(), &Server::statisticsChanged, this, &THXForm::showStatistics);
    connect(server_.get(), &Server::logLinesAdded, MemoLog, &ActivityLogView::appendLines);
    connect(server_.get(), &Server::portChanged, this, &THXForm::showPort);
    // Changes made through the control API show here as if made in the window.
    connect(server_.get(), &Server::baudChanged, this, &THXForm::ApplyCoCoType);
    connect(server_.get(), &Server::loggingChanged, CheckBoxLogging, &QCheckBox::setChecked);
    PrinterWindow = new TVirtualPrinterForm(this);
    PrinterWindow->setPaperSource([this] { return server_->printerPaper(); });
    server_->setPrinterView(PrinterWindow);
    DrivePanel->resize(0, 0);
    createDrives();
    server_->start(settingsPath);
    const ControlSettings control = ControlSettings::read(SettingsFile(server_->settingsPath()));
    libraryFolder_ = control.libraryFolder;
    maxUpload_ = control.maxUpload;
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
        const QPoint position = framePosition();
        server_->finish({CheckBoxLogging->isChecked() ? 1 : 0,
                         CheckBoxStatistics->isChecked() ? 1 : 0, position.y(), position.x()});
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
    if (qEnvironmentVariableIsSet("HALVEX_PRINT_GEOMETRY"))
        printGeometry();
    emit closing();
}

// --- position on the screen ---------------------------------------------------------

// Top and Left are the outer (frame) position. The window is moved there before it is
// first shown, and put there again once the window manager has framed it and the frame's
// size is known: a window whose native window existed before the move would otherwise sit
// a frame's height off. The slides wait for the frame too: a resize between the map
// request and the frame moves the window by the frame's height.
void THXForm::placeWindow(QPoint framePos)
{
    framePos_ = framePos;
    move(framePos);
}

QPoint THXForm::framePosition() const
{
    return framed_ && !placing_ ? frameGeometry().topLeft() : framePos_;
}

bool THXForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == MemoLog &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // As the style marks buttons: once the keyboard has moved the focus in this window.
        const bool marked =
            event->type() == QEvent::FocusIn && testAttribute(Qt::WA_KeyboardFocusChange);
        LogFocusMark->setWidget(marked ? MemoLog : nullptr);
    }
    if (watched == windowHandle() && event->type() == QEvent::Expose && !framed_ &&
        windowHandle()->isExposed()) {
        framed_ = true;
        windowHandle()->removeEventFilter(this);
        placeFramedWindow();
    }
    return QWidget::eventFilter(watched, event);
}

void THXForm::showEvent(QShowEvent* event)
{
    if (!framed_ && windowHandle())
        windowHandle()->installEventFilter(this);
    QWidget::showEvent(event);
}

bool THXForm::waitingForFrame() const
{
    return isVisible() && (!framed_ || placing_);
}

void THXForm::moveEvent(QMoveEvent* event)
{
    if (placing_ && frameGeometry().topLeft() == framePos_)
        placing_ = false;
    QWidget::moveEvent(event);
}

// Once framed, the window is put where the settings say, by its client position now that
// the frame's size is known. That also takes it off the north-west gravity it was mapped
// with (placed by its frame): Qt's first resize after that would land it a frame's height
// too high. Qt drops a request for the position it has already, so one pixel off goes
// first; the window manager gets both at once. Until the window reports that position
// (or a second has passed, should the window manager place it elsewhere), the slides
// wait: a resize sends the position Qt last heard of, which would undo the move.
void THXForm::placeFramedWindow()
{
    const QMargins frame = windowHandle()->frameMargins();
    const QPoint client = framePos_ + QPoint(frame.left(), frame.top());
    placing_ = true;
    windowHandle()->setPosition(client + QPoint(0, 1));
    windowHandle()->setPosition(client);
    QTimer::singleShot(1000, this, [this] { placing_ = false; });
}

// The window system confirms a resize some time after it has applied it, and until then
// geometry() holds an older size: the report first waits (a second at most) for the last
// resize to come back, so it shows what the screen shows. Socket notifiers stay out, so a
// second signal cannot close the window again from in here.
void THXForm::printGeometry()
{
    QDeadlineTimer deadline(1000);
    while (size() != QSize(slideWidth_, slideHeight_) && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers, 20);
        QThread::msleep(2);
    }
    auto text = [](const QRect& r) {
        return QStringLiteral("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    std::fprintf(stderr, "halvex: geometry frame=%s window=%s MemoLog=%s CopyLogButton=%s\n",
                 qPrintable(text(frameGeometry())), qPrintable(text(geometry())),
                 qPrintable(text(MemoLog->geometry())),
                 qPrintable(text(CopyLogButton->geometry())));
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
        connect(panel, &TVDrivePanel::writeProtectToggled, this,
                [this, n](bool on) { server_->setWriteProtect(n, on); });
        // A dropped image goes in as one chosen in the dialog, swapping a loaded disk.
        connect(panel, &TVDrivePanel::fileDropped, this,
                [this, n](const QString& path) { insertFile(n, path); });
        // So does one chosen from the library.
        connect(panel, &TVDrivePanel::libraryImageChosen, this,
                [this, n](const QByteArray& name) { insertFromLibrary(n, name); });
        panel->setLibrary(
            [this] { return library().isOpen() ? library().folder().displayText() : QString(); },
            [this] { return libraryImages(); });
        panel->setDiskSets([this] { return setNames(); },
                           [this, n] { return sequencePosition(n); });
        connect(panel, &TVDrivePanel::diskSetChosen, this, &THXForm::loadDiskSet);
        connect(panel, &TVDrivePanel::saveSetRequested, this, &THXForm::saveDrivesAsSet);
        connect(panel, &TVDrivePanel::nextDiskRequested, this, [this, n] { nextDisk(n); });
        // A new disk goes in as an insert does, swapping a loaded one.
        connect(panel, &TVDrivePanel::newDiskMade, this,
                [this, n](const QString& path) { server_->insertDisk(n, path); });
        panel->setDiskPathSource([this, n] { return server_->diskPath(n); });
        // The files of an image are written only while no drive holds it.
        panel->setMountedCheck([this](const QString& path) {
            struct stat st {};
            if (::stat(nativePath(path).constData(), &st) != 0)
                return false;
            for (const std::optional<FileId>& file : server_->mountedFiles())
                if (file == FileId::of(st))
                    return true;
            return false;
        });
        DrivePanel->resize(panel->width(), DrivePanel->height() + panel->height());
    }
    // Made after the other controls, the drives end the window's Tab chain, from drive 3
    // down to drive 0, and Tab goes round from the last control to them. The top drive,
    // the first in the layout's tab order, has the focus when the window opens.
    Drives[kDriveCount - 1]->setFocus();
}

void THXForm::insertClicked(int n)
{
    // Only an empty drive takes a disk from the slot.
    if (!server_->diskPath(n).isEmpty())
        return;
    const QString folder = library().isOpen() ? library().folder().displayText() : QString();
    const QString path =
        dialogs_->chooseFile(TVDrive::dialogTitle(n), TVDrive::imageFilters(), folder);
    if (!path.isEmpty())
        insertFile(n, path);
}

void THXForm::insertFile(int n, const QString& path)
{
    if (ZipImport::isZipName(nativePath(path)))
        return insertFromZip(n, path);
    server_->insertDisk(n, path);
}

void THXForm::insertFromZip(int n, const QString& path)
{
    // The archive's images go into the library, as an upload of it does; the one to
    // insert is asked for when there are several.
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return dialogs_->message(QStringLiteral("Cannot open \"%1\"").arg(path));
    std::vector<ZipImport::Image> images;
    std::optional<ApiError> error = ZipImport::unpack(fd, library(), maxUpload_, &images);
    ::close(fd);
    if (!error)
        error = ZipImport::commit(images, library(), false, server_->mountedFiles());
    if (error)
        return dialogs_->message(error->text);
    QStringList names;
    for (const ZipImport::Image& image : images)
        names << ImageLibrary::textName(image.name);
    const QString chosen =
        names.size() == 1
            ? names.first()
            : dialogs_->chooseItem(
                  TVDrive::dialogTitle(n),
                  QStringLiteral("Which disk of %1?").arg(QFileInfo(path).fileName()), names);
    if (const auto name = ImageLibrary::nameFromText(chosen); name && !chosen.isEmpty())
        insertFromLibrary(n, *name);
    if (images.size() > 1) {
        QList<QByteArray> stored;
        for (const ZipImport::Image& image : images)
            stored << image.name;
        offerSet(QFileInfo(path).fileName(), stored);
    }
}

// --- disk sets ---------------------------------------------------------------------------

QStringList THXForm::setNames()
{
    struct stat st {};
    if (::stat(libraryFolder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    QStringList names;
    for (const QByteArray& name : DiskSets(libraryFolder_).names())
        names << ImageLibrary::textName(name);
    return names;
}

void THXForm::loadDiskSet(const QString& text)
{
    const auto name = ImageLibrary::nameFromText(text);
    DiskSet set;
    if (auto refused = name ? DiskSets(library().folder()).read(*name, &set)
                            : std::optional<ApiError>(ApiError{400, QString()}))
        return dialogs_->message(
            QStringLiteral("The set \u201c%1\u201d is not loaded: %2").arg(text, refused->text));
    const SetLoad load = halvex::loadSet(*server_, library(), set);
    QStringList said;
    if (!load.missing.isEmpty()) {
        QStringList names;
        for (const QByteArray& image : load.missing)
            names << ImageLibrary::textName(image);
        said << QStringLiteral("Not in the library: %1").arg(names.join(QStringLiteral(", ")));
    }
    for (const SetLoad::Failure& f : load.failed)
        said << QStringLiteral("Drive %1 keeps its disk: %2 (%3)")
                    .arg(f.drive)
                    .arg(f.reason, ImageLibrary::textName(f.image));
    if (!said.isEmpty())
        dialogs_->message(QStringLiteral("The set \u201c%1\u201d:\n").arg(text) +
                          said.join(QLatin1Char('\n')));
}

void THXForm::saveSet(const DiskSet& set)
{
    if (auto refused = DiskSets(library().folder()).write(set))
        return dialogs_->message(QStringLiteral("The set \u201c%1\u201d is not saved: %2")
                                     .arg(ImageLibrary::textName(set.name), refused->text));
    emit DriveSequences::of(*server_).setsChanged();
}

void THXForm::saveDrivesAsSet()
{
    const QString typed = dialogs_->askText(QStringLiteral("Disk sets"),
                                            QStringLiteral("Save the drives as the set:"), {});
    const auto name = ImageLibrary::nameFromText(typed);
    if (typed.isEmpty() || !name)
        return;
    if (auto refused = DiskSets::checkName(*name))
        return dialogs_->message(refused->text);
    QList<int> outside;
    DiskSet set = currentDrives(*server_, library(), &outside);
    if (set.isEmpty())
        return dialogs_->message(
            QStringLiteral("No drive holds an image of the library: there is nothing to save"));
    set.name = *name;
    saveSet(set);
    for (int n : outside)
        dialogs_->message(
            QStringLiteral("Drive %1 holds a disk from outside the library: it is not in the set")
                .arg(n));
}

void THXForm::offerSet(const QString& archive, const QList<QByteArray>& images)
{
    DiskSet set = suggestedSet(nativePath(archive), images);
    const QString typed =
        dialogs_->askText(QStringLiteral("Disk sets"),
                          QStringLiteral("These %1 disks came together. Save them as a set named:")
                              .arg(images.size()),
                          ImageLibrary::textName(set.name));
    const auto name = ImageLibrary::nameFromText(typed);
    if (typed.isEmpty() || !name)
        return;
    if (auto refused = DiskSets::checkName(*name))
        return dialogs_->message(refused->text);
    set.name = *name;
    saveSet(set);
}

void THXForm::nextDisk(int n)
{
    const QByteArray current = library().nameOfPath(server_->diskPath(n));
    DriveSequences& sequences = DriveSequences::of(*server_);
    const auto position = sequences.position(n, current);
    const auto index = sequences.step(n, current, 1);
    if (!position || !index)
        return;
    const QByteArray image = position->images[*index];
    if (auto refused = insertLibraryImage(*server_, library(), n, image))
        return dialogs_->message(QStringLiteral("Disk %1 of %2 (\u201c%3\u201d): %4")
                                     .arg(*index + 1)
                                     .arg(position->images.size())
                                     .arg(ImageLibrary::textName(image), refused->text));
    sequences.set(n, position->set, position->images, *index);
}

QString THXForm::sequencePosition(int n)
{
    const DriveSequences* sequences = DriveSequences::find(*server_);
    const auto position = sequences
                              ? sequences->position(n, library().nameOfPath(server_->diskPath(n)))
                              : std::nullopt;
    return position
               ? QStringLiteral("%1 of %2").arg(position->index + 1).arg(position->images.size())
               : QString();
}

ImageLibrary& THXForm::library()
{
    if (!library_ || !library_->isOpen())
        library_ = std::make_unique<ImageLibrary>(libraryFolder_);
    return *library_;
}

QList<LibraryImage> THXForm::libraryImages()
{
    struct stat st {};
    if (::stat(libraryFolder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    QList<LibraryEntry> entries = library().list();
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const LibraryEntry& a, const LibraryEntry& b) { return a.modified > b.modified; });
    QList<LibraryImage> images;
    for (const LibraryEntry& entry : entries)
        images << LibraryImage{entry.name, ImageLibrary::textName(entry.name)};
    return images;
}

void THXForm::insertFromLibrary(int n, const QByteArray& name)
{
    // Opened in the folder by name, as the control API does: the drive takes that file.
    ApiError error;
    bool readOnly = false;
    QString path;
    const int fd = library().openForMount(name, &error, &readOnly, &path);
    if (fd < 0)
        return dialogs_->message(error.text);
    server_->insertDiskFile(n, fd, path);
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
    // A position on a screen that is gone (a laptop off its dock) would hide the window.
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens << screen->geometry();
    const QScreen* primary = QGuiApplication::primaryScreen();
    placeWindow(primary ? placeOnScreens(QPoint(s.left, s.top), size(), screens,
                                         primary->availableGeometry())
                        : QPoint(s.left, s.top));
}

// --- port and machine type ----------------------------------------------------------

int THXForm::selectedPortNumber() const
{
    const int index = PortComboBox->currentIndex();
    return index < 0 ? 0 : PortComboBox->itemData(index).toInt();
}

void THXForm::selectNoDevice()
{
    PortComboBox->setCurrentIndex(0);
}

void THXForm::showPort(int n)
{
    // A port that is waited for says so in its tooltip.
    for (const PortEntry& e : server_->portList())
        if (const int at = PortComboBox->findData(e.number); at >= 0 && !e.device.isEmpty())
            PortComboBox->setItemData(at, e.device, Qt::ToolTipRole);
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

void THXForm::CoCoTypeClick()
{
    ApplyCoCoType(nextCoCoBaud(server_->baud()));
}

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

void THXForm::ClearLogButtonClick()
{
    MemoLog->clear();
}

void THXForm::CopyLogButtonClick()
{
    MemoLog->copyAllToClipboard();
}

// The slides keep the window's size in slideWidth_ and slideHeight_ and never read it
// back: under a window manager, width() and height() lag behind the last resize. A target
// lies between the closed and the open size, so that a click while a panel moves ends the
// slide at one of the two, never past them.
void THXForm::CheckBoxLoggingClick()
{
    server_->setLogging(CheckBoxLogging->isChecked());
    const int panel = kMemoLogHeight + 54;
    if (CheckBoxLogging->isChecked()) {
        showLogPanel(true);
        LoggingDirection = 1;
        LoggingTarget = std::min(slideHeight_ + panel, kClientHeight + panel);
    } else {
        LoggingDirection = 0;
        LoggingTarget = std::max(slideHeight_ - panel, kClientHeight);
    }
    LoggingTimerEffects.start();
}

void THXForm::LoggingTimerEffectsTimer()
{
    if (waitingForFrame())
        return;
    slideHeight_ += LoggingDirection == 1 ? kLogStep : -kLogStep;
    setFixedSize(slideWidth_, slideHeight_);
    if (LoggingDirection == 1 ? slideHeight_ >= LoggingTarget : slideHeight_ <= LoggingTarget) {
        LoggingTimerEffects.stop();
        showLogPanel(LoggingDirection == 1);
    }
}

void THXForm::showLogPanel(bool shown)
{
    for (QWidget* control : {static_cast<QWidget*>(MemoLog), static_cast<QWidget*>(ClearLogButton),
                             static_cast<QWidget*>(CopyLogButton)})
        control->setVisible(shown);
}

void THXForm::showStatisticsPanel(bool shown)
{
    if (shown)
        applyPendingStatistics();
    GroupBoxStatistics->setVisible(shown);
}

void THXForm::CheckBoxStatisticsClick()
{
    const int panel = kGroupBoxStatisticsWidth + 10;
    if (CheckBoxStatistics->isChecked()) {
        showStatisticsPanel(true);
        StatisticsDirection = 1;
        StatisticsTarget = std::min(slideWidth_ + panel, kClientWidth + panel);
    } else {
        StatisticsDirection = 0;
        StatisticsTarget = std::max(slideWidth_ - panel, kClientWidth);
    }
    StatisticsTimerEffects.start();
}

void THXForm::StatisticsTimerEffectsTimer()
{
    if (waitingForFrame())
        return;
    slideWidth_ += StatisticsDirection == 1 ? kStatisticsStep : -kStatisticsStep;
    setFixedSize(slideWidth_, slideHeight_);
    // The log and Copy Log follow the window's right edge.
    const int wider = slideWidth_ - kClientWidth;
    MemoLog->resize(kMemoLogWidth + wider, kMemoLogHeight);
    CopyLogButton->move(kCopyLogButtonLeft + wider, CopyLogButton->y());
    if (StatisticsDirection == 1 ? slideWidth_ >= StatisticsTarget
                                 : slideWidth_ <= StatisticsTarget) {
        StatisticsTimerEffects.stop();
        showStatisticsPanel(StatisticsDirection == 1);
    }
}

} // namespace halvex
