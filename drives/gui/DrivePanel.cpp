/*
 * Draws one disk drive as a stack of child pictures and turns mouse clicks, keys, the context menu
 * and dropped files into signals. Inserting and ejecting are only requested by those signals: what
 * the panel shows changes when setFaceVisible, setWriteProtected, setImagePath and the text
 * setters are called, and these refresh the menu, accessible name or tool tips that depend on
 * them. loaded_ is the central state, deciding which actions, keys and tips apply. Paths, library
 * images and set names are fetched through optional callbacks when needed, so menus and dialogs
 * work from current values. One timer serves both LEDs.
 */
#include "drives/gui/DrivePanel.h"

#include "drives/VirtualDrive.h"
#include "drives/gui/DiskContentsDialog.h"
#include "drives/gui/DrivePanelAccessible.h"
#include "drives/gui/NewDiskDialog.h"
#include "drives/gui/SoundPlayer.h"
#include "gui/JpegImage.h"
#include "gui/QtDialogs.h"
#include "platform/NativePath.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

namespace halvex {

namespace {

// The panel's size when the drive picture cannot be read.
constexpr QSize kPanelSize{237, 68};
// Dark ink on the light bezel and the paper label, whatever the desktop's colours.
const QColor kInk{24, 24, 24};

// Changes a copy of the label's palette and replaces only the text colour, so the other roles stay
// as they were.
void setInk(QLabel* label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kInk);
    label->setPalette(palette);
}

const QString kInsertHint = QStringLiteral("Click here to insert a new disk");

// A frame in the highlight colour round the whole panel, above the artwork and
// transparent to the mouse.
class FocusFrame final : public QWidget {
public:
    // Follows no resize of its own: the panel sets its geometry once and keeps a fixed size.
    explicit FocusFrame(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The Active group keeps the same colour when the window is not the active one.
        QPen pen(palette().color(QPalette::Active, QPalette::Highlight), 2);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        // A pen 2 wide is centred on the line it follows, so the rectangle is drawn 1 inside the
        // edge. On a 237 by 68 panel it runs from (1, 1) to (236, 67), and the stroke reaches
        // exactly to the edges; without the inset its outer half would be cut off.
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
};

} // namespace

TClickArea::TClickArea(QWidget* parent) : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
}

// Remembers whether the press was a left one; a press of another button clears the mark. Accepting
// the event keeps it from going on to the panel. The context menu is an event of its own and still
// reaches the panel.
void TClickArea::mousePressEvent(QMouseEvent* event)
{
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

// A click is a left press that began here and a left release inside the area, so dragging off
// before letting go cancels it.
void TClickArea::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    // Cleared before the signal, because a slot of clicked() may open a dialog and not return for
    // a while.
    pressed_ = false;
    event->accept();
    if (click)
        emit clicked();
}

// The update methods use the labels, areas and actions without null checks, so those must all
// exist before the update calls at the end.
TVDrivePanel::TVDrivePanel(QWidget* parent) : QWidget(parent)
{
    // Created bottom to top: a later child is drawn over and takes the mouse before the
    // earlier ones, so the two click areas lie above everything.
    DriveImage =
        makePicture(QStringLiteral(":/art/DRIVE.jpg"), {0, 0}, QStringLiteral("DriveImage"));
    FaceImage =
        makePicture(QStringLiteral(":/art/DRIVEFACE.jpg"), {37, 15}, QStringLiteral("FaceImage"));
    // A child not hidden explicitly would appear together with the panel when that is first shown.
    FaceImage->hide();
    GreenLED =
        makePicture(QStringLiteral(":/art/GREENLED.jpg"), {110, 45}, QStringLiteral("GreenLED"));
    GreenLED->hide();
    // Both LEDs lie at the same spot, (110, 45), so lightLED hides one when it shows the other.
    RedLED = makePicture(QStringLiteral(":/art/REDLED.jpg"), {110, 45}, QStringLiteral("RedLED"));
    RedLED->hide();
    WriteProtectTab = makePicture(QStringLiteral(":/art/WPTAB.jpg"), {179, 15},
                                  QStringLiteral("WriteProtectTab"));
    WriteProtectTab->hide();

    FileNameLabel = new QLabel(this);
    FileNameLabel->setObjectName(QStringLiteral("FileNameLabel"));
    FileNameLabel->setGeometry(63, 18, 108, 12);
    FileNameLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A file name that looks like markup is shown as it is, not rendered as rich text.
    FileNameLabel->setTextFormat(Qt::PlainText);
    setInk(FileNameLabel);
    FileNameLabel->hide();

    DriveNumLabel = new QLabel(QStringLiteral("0"), this);
    DriveNumLabel->setObjectName(QStringLiteral("DriveNumLabel"));
    DriveNumLabel->setFont(QFont(QApplication::font().family(), 18));
    DriveNumLabel->setTextFormat(Qt::PlainText);
    setInk(DriveNumLabel);
    DriveNumLabel->move(14, 18);
    DriveNumLabel->adjustSize();

    InsertArea = new TClickArea(this);
    InsertArea->setObjectName(QStringLiteral("InsertArea"));
    // Spans x 40 to 197 and y 18 to 33, which takes in the whole file name label (x 63 to 170, y
    // 18 to 29), so a click on the name counts as a click on the slot.
    InsertArea->setGeometry(40, 18, 158, 16);
    InsertArea->setToolTip(kInsertHint);
    // The mouse click is passed on whatever loaded_ says; the keyboard goes through pressSlot,
    // which checks it first.
    connect(InsertArea, &TClickArea::clicked, this, &TVDrivePanel::insertClicked);

    EjectArea = new TClickArea(this);
    EjectArea->setObjectName(QStringLiteral("EjectArea"));
    EjectArea->setGeometry(59, 42, 16, 11);
    EjectArea->setToolTip(QStringLiteral("Click here to eject the disk"));
    connect(EjectArea, &TClickArea::clicked, this, &TVDrivePanel::ejectClicked);

    LEDTimer = new QTimer(this);
    LEDTimer->setObjectName(QStringLiteral("LEDTimer"));
    LEDTimer->setSingleShot(true);
    // A coarse timer may fire 5 % early: a 1,000 ms light went out after 949 ms.
    LEDTimer->setTimerType(Qt::PreciseTimer);
    connect(LEDTimer, &QTimer::timeout, this, &TVDrivePanel::LEDTimerTimer);

    const QPixmap drivePicture = DriveImage->pixmap();
    // Must come before FocusMark takes its geometry from rect() below.
    setFixedSize(drivePicture.isNull() ? kPanelSize : drivePicture.size());

    buildMenu();
    setAcceptDrops(true);

    // Reached by Tab and by a click; the frame shows while the keyboard moves the focus.
    setFocusPolicy(Qt::StrongFocus);
    // Created after the click areas so that it is drawn over them as well.
    FocusMark = new FocusFrame(this);
    FocusMark->setObjectName(QStringLiteral("FocusMark"));
    FocusMark->setGeometry(rect());
    FocusMark->hide();
    installDrivePanelAccessibility();
    updateDescriptions();
    updateLightsDescription();
}

// Builds the menu once. Later, updateMenu sets which actions are enabled, and the two submenus are
// refilled each time the menu is about to show.
void TVDrivePanel::buildMenu()
{
    DriveMenu = new QMenu(this);
    DriveMenu->setObjectName(QStringLiteral("DriveMenu"));
    insertAction_ = DriveMenu->addAction(QStringLiteral("Insert disk\u2026"));
    insertAction_->setObjectName(QStringLiteral("InsertAction"));
    connect(insertAction_, &QAction::triggered, this, &TVDrivePanel::insertClicked);
    libraryMenu_ = DriveMenu->addMenu(QStringLiteral("Insert from library"));
    libraryMenu_->setObjectName(QStringLiteral("LibraryMenu"));
    libraryMenu_->menuAction()->setObjectName(QStringLiteral("InsertFromLibraryAction"));
    libraryMenu_->menuAction()->setEnabled(false); // until the menu opens on a library
    // Tied to the outer menu because a disabled submenu cannot be opened: its own aboutToShow
    // would never come to enable it.
    connect(DriveMenu, &QMenu::aboutToShow, this, &TVDrivePanel::updateLibraryMenu);
    nextDiskAction_ = DriveMenu->addAction(QStringLiteral("Next disk"));
    nextDiskAction_->setObjectName(QStringLiteral("NextDiskAction"));
    nextDiskAction_->setVisible(false); // shown for a drive in a set's sequence
    connect(nextDiskAction_, &QAction::triggered, this, &TVDrivePanel::nextDiskRequested);
    setsMenu_ = DriveMenu->addMenu(QStringLiteral("Disk sets"));
    setsMenu_->setObjectName(QStringLiteral("DiskSetsMenu"));
    setsMenu_->menuAction()->setObjectName(QStringLiteral("DiskSetsAction"));
    connect(DriveMenu, &QMenu::aboutToShow, this, &TVDrivePanel::updateSetsMenu);
    ejectAction_ = DriveMenu->addAction(QStringLiteral("Eject disk"));
    ejectAction_->setObjectName(QStringLiteral("EjectAction"));
    connect(ejectAction_, &QAction::triggered, this, &TVDrivePanel::ejectClicked);
    DriveMenu->addSeparator();
    contentsAction_ = DriveMenu->addAction(QStringLiteral("Contents\u2026"));
    contentsAction_->setObjectName(QStringLiteral("ContentsAction"));
    connect(contentsAction_, &QAction::triggered, this, &TVDrivePanel::showContents);
    filesOfImageAction_ = DriveMenu->addAction(QStringLiteral("Files of an image\u2026"));
    filesOfImageAction_->setObjectName(QStringLiteral("FilesOfImageAction"));
    connect(filesOfImageAction_, &QAction::triggered, this, &TVDrivePanel::showFilesOfImage);
    newDiskAction_ = DriveMenu->addAction(QStringLiteral("New disk\u2026"));
    newDiskAction_->setObjectName(QStringLiteral("NewDiskAction"));
    connect(newDiskAction_, &QAction::triggered, this, &TVDrivePanel::newDisk);
    DriveMenu->addSeparator();
    protectAction_ = DriveMenu->addAction(QStringLiteral("Write protect"));
    protectAction_->setObjectName(QStringLiteral("WriteProtectAction"));
    protectAction_->setCheckable(true);
    // triggered comes only from the user's choice, while toggled would also fire when updateMenu
    // calls setChecked and would send the panel's own state back as a request.
    connect(protectAction_, &QAction::triggered, this, &TVDrivePanel::writeProtectToggled);
    // Needs the actions created above, so it comes last.
    updateMenu();
}

TVDrivePanel::~TVDrivePanel()
{
    LEDTimer->stop();
}

// The label belongs to the panel as its child. A picture that cannot be read gives a label of size
// 0 by 0, which shows nothing; for DriveImage the constructor then falls back to kPanelSize.
QLabel* TVDrivePanel::makePicture(const QString& resource, QPoint topLeft, const QString& name)
{
    auto* label = new QLabel(this);
    label->setObjectName(name);
    const QPixmap picture = QPixmap::fromImage(loadJpegResource(resource));
    label->setPixmap(picture);
    label->setGeometry(QRect(topLeft, picture.size()));
    // A JPEG covers its label with opaque pixels: an LED that goes on repaints itself
    // alone, and one that goes off only the drive picture under it.
    label->setAttribute(Qt::WA_OpaquePaintEvent, !picture.isNull() && !picture.hasAlphaChannel());
    return label;
}

void TVDrivePanel::ReadLEDOn(int ms)
{
    lightLED(GreenLED, RedLED, ms);
}

void TVDrivePanel::WriteLEDOn(int ms)
{
    lightLED(RedLED, GreenLED, ms);
}

void TVDrivePanel::lightLED(QLabel* lit, QLabel* dark, int ms)
{
    // Every access restarts the countdown; 0 or less leaves the LED lit. A burst of reads
    // finds the light on already: it touches neither the pictures nor the description.
    if (ms > 0)
        LEDTimer->start(ms);
    else
        LEDTimer->stop();
    // With green lit and red dark, another read fails both tests and only the timer restarts. A
    // write at that moment finds red hidden, so the lights are swapped and the description
    // follows.
    if (lit->isHidden() || !dark->isHidden()) {
        lit->show();
        dark->hide();
        updateLightsDescription();
    }
}

// Besides ending a countdown, this puts out a light that was lit with 0 ms or less and so has no
// timeout coming.
void TVDrivePanel::LEDsOff()
{
    LEDTimer->stop();
    GreenLED->hide();
    RedLED->hide();
    updateLightsDescription();
}

// Asks isHidden, not isVisible: a lit LED counts as lit even while the window itself is not on
// screen.
void TVDrivePanel::updateLightsDescription()
{
    // Changes only when a light goes on or out, not at every access of a burst.
    const QString text = !GreenLED->isHidden() ? QStringLiteral("Read light on")
                         : !RedLED->isHidden() ? QStringLiteral("Write light on")
                                               : QStringLiteral("Lights off");
    if (accessibleDescription() != text)
        setAccessibleDescription(text);
}

// Composes names such as "Drive 0 — GAME.DSK (write-protected)" or "Drive 0 — empty". The file
// name label's text counts only while loaded_ is set, so text left in it does not show up for an
// empty drive. The path tip needs both a loaded disk and a known path, which lets the setters be
// called in any order.
void TVDrivePanel::updateDescriptions()
{
    const QString number = DriveNumLabel->text();
    QString name = QStringLiteral("Drive ") + number + QStringLiteral(" \u2014 ");
    if (loaded_) {
        name += FileNameLabel->text();
        if (protected_)
            name += QStringLiteral(" (write-protected)");
    } else {
        name += QStringLiteral("empty");
    }
    if (accessibleName() != name)
        setAccessibleName(name);
    InsertArea->setToolTip(loaded_ && !imagePath_.isEmpty()
                               ? imagePath_ + QStringLiteral("\nRight-click for more")
                               : kInsertHint);
}

// This path serves only the slot's tool tip; diskToolTip and showContents ask diskPathSource_
// instead.
void TVDrivePanel::setImagePath(const QString& path)
{
    imagePath_ = path;
    updateDescriptions();
}

void TVDrivePanel::LEDTimerTimer()
{
    LEDTimer->stop();
    LEDsOff();
}

// Sets loaded_, on which the menu, the keys and the descriptions depend, so both updates have to
// follow.
void TVDrivePanel::setFaceVisible(bool visible)
{
    // The face shows exactly while a disk is in.
    loaded_ = visible;
    FaceImage->setVisible(visible);
    updateMenu();
    updateDescriptions();
}

// on is the protection shown now; readOnly says that it cannot be lifted, which disables the
// menu's choice.
void TVDrivePanel::setWriteProtected(bool on, bool readOnly)
{
    protected_ = on;
    readOnly_ = readOnly;
    WriteProtectTab->setVisible(on);
    updateMenu();
    updateDescriptions();
}

void TVDrivePanel::updateMenu()
{
    // As the slot and the button: insert into an empty drive, eject a loaded one. A
    // read-only image stays protected whatever the operator chooses.
    insertAction_->setEnabled(!loaded_);
    ejectAction_->setEnabled(loaded_);
    // Choosing the action flips its tick at once; this sets it back to the state last given to
    // setWriteProtected. A read-only image that is protected appears ticked and greyed.
    protectAction_->setChecked(loaded_ && protected_);
    protectAction_->setEnabled(loaded_ && !readOnly_);
    contentsAction_->setEnabled(loaded_);
}

// Joins the panel's own tip, a summary of the disk and its header's description, leaving out what
// is empty. The image is read again on each call, so the text follows changes to the file; an
// image that gives an error adds no line.
QString TVDrivePanel::diskToolTip() const
{
    QStringList lines;
    if (!toolTip().isEmpty())
        lines << toolTip();
    const QString path = loaded_ && diskPathSource_ ? diskPathSource_() : QString();
    if (!path.isEmpty()) {
        const ImageContents contents = readImageContents(path);
        if (contents.error.isEmpty()) {
            lines << (contents.header.servable() ? listingSummary(contents.listing)
                                                 : formatName(DiskFormat::Unknown));
            if (!contents.header.description().isEmpty())
                lines << contents.header.description();
        }
    }
    return lines.join(u'\n');
}

// The pictures have no tip of their own, so their tool tip events come up to the panel, while the
// two click areas answer with their own texts. An event of type ToolTip is a QHelpEvent, which
// makes the cast valid.
bool TVDrivePanel::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip && loaded_ && diskPathSource_) {
        const QString text = diskToolTip();
        if (!text.isEmpty())
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text, this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

// Asks for the path at the moment of the choice; with no source or an empty path nothing opens.
void TVDrivePanel::showContents()
{
    const QString path = diskPathSource_ ? diskPathSource_() : QString();
    if (path.isEmpty())
        return;
    openContents(path);
}

// Returns while the dialog is still open. The dialog deletes itself when closed, so the pointer
// returned is valid only until then.
TDiskContentsDialog* TVDrivePanel::openContents(const QString& path)
{
    // Kept as a member, unlike the temporary QtDialogs used elsewhere, because the contents dialog
    // goes on using the pointer after this method has returned.
    if (!dialogs_ && !ownDialogs_)
        ownDialogs_ = std::make_unique<QtDialogs>(this);
    auto* dialog = new TDiskContentsDialog(path, readImageContents(path), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Looked at before each write: a drive may take the image while the dialog is open.
    dialog->enableFiles(dialogs_ ? dialogs_ : ownDialogs_.get(), [this, path] {
        // mountedCheck_ decides when it is set; otherwise the image counts as held only if it is
        // the one in this panel's drive.
        if (mountedCheck_)
            return mountedCheck_(path);
        return diskPathSource_ && diskPathSource_() == path;
    });
    dialog->open();
    return dialog;
}

// The chosen image need not be in a drive; openContents finds that out through its check. An empty
// path opens nothing.
void TVDrivePanel::showFilesOfImage()
{
    const QString folder = libraryFolder_ ? libraryFolder_() : QString();
    const QString title = QStringLiteral("Files of an image");
    const QString path = dialogs_
                             ? dialogs_->chooseFile(title, TVDrive::imageFilters(), folder)
                             : QtDialogs(this).chooseFile(title, TVDrive::imageFilters(), folder);
    if (!path.isEmpty())
        openContents(path);
}

void TVDrivePanel::updateLibraryMenu()
{
    // Also deletes the old actions and their connections, since the menu owns them.
    libraryMenu_->clear();
    const QList<LibraryImage> images = libraryImages_ ? libraryImages_() : QList<LibraryImage>();
    for (const LibraryImage& image : images) {
        // A '&' in a file name is shown, not taken for a shortcut's mark.
        QString text = image.text;
        QAction* action = libraryMenu_->addAction(text.replace(u'&', QStringLiteral("&&")));
        // The name is captured by value because the list is gone by the time the action is chosen,
        // and it is the plain name that is sent, not the text with doubled '&'.
        connect(action, &QAction::triggered, this,
                [this, name = image.name] { emit libraryImageChosen(name); });
    }
    libraryMenu_->menuAction()->setEnabled(!images.isEmpty());
}

// Rebuilds the submenu from the current set names and updates "Next disk" on the same occasion.
// The save action is added every time, so this submenu needs no disabling when there are no sets.
void TVDrivePanel::updateSetsMenu()
{
    setsMenu_->clear();
    for (const QString& name : setNames_ ? setNames_() : QStringList()) {
        QString text = name;
        QAction* action = setsMenu_->addAction(text.replace(u'&', QStringLiteral("&&")));
        connect(action, &QAction::triggered, this, [this, name] { emit diskSetChosen(name); });
    }
    if (!setsMenu_->isEmpty())
        setsMenu_->addSeparator();
    QAction* save = setsMenu_->addAction(QStringLiteral("Save the drives as a set\u2026"));
    save->setObjectName(QStringLiteral("SaveSetAction"));
    connect(save, &QAction::triggered, this, &TVDrivePanel::saveSetRequested);
    // An empty position means no sequence and hides the action; a position of "2 of 3" would read
    // "Next disk (2 of 3)".
    const QString position = sequencePosition_ ? sequencePosition_() : QString();
    nextDiskAction_->setVisible(!position.isEmpty());
    nextDiskAction_->setText(position.isEmpty() ? QStringLiteral("Next disk")
                                                : QStringLiteral("Next disk (%1)").arg(position));
}

// Puts a bare name into the library folder: "GAME.DSK" with the folder "/disks" becomes
// "/disks/GAME.DSK". A path with a '/' is left as given, as is a bare name when there is no
// folder.
QString TVDrivePanel::newDiskPath(const QString& path) const
{
    if (path.contains(u'/') || !libraryFolder_)
        return path;
    const QString folder = libraryFolder_();
    return folder.isEmpty() ? path : folder + u'/' + path;
}

void TVDrivePanel::newDisk()
{
    // toInt gives 0 when the label's text is not a number.
    TNewDiskDialog dialog(DriveNumLabel->text().toInt(), this);
    if (libraryFolder_)
        dialog.setStartFolder(libraryFolder_());
    if (dialog.exec() == QDialog::Accepted)
        makeNewDisk(dialog.path(), dialog.format());
}

// Creates the image and reports it by newDiskMade, without inserting it itself. On false the
// reason has been shown already and no signal is sent.
bool TVDrivePanel::makeNewDisk(const QString& path, NewDiskFormat format)
{
    const QFileInfo info(newDiskPath(path));
    const QString absolute = info.absoluteFilePath();
    // exists() follows links and is false for a link whose target is missing, so links are tested
    // separately; otherwise such a link would pass for a free name.
    if (info.exists() || info.isSymLink()) {
        showMessage(QStringLiteral("The file \"") + absolute +
                    QStringLiteral("\" exists already. A new disk never replaces a file."));
        return false;
    }
    if (const QString error = createDiskImage(absolute, format); !error.isEmpty()) {
        showMessage(QStringLiteral("Cannot create file \"") + absolute + QStringLiteral("\". ") +
                    error);
        return false;
    }
    emit newDiskMade(absolute);
    return true;
}

void TVDrivePanel::contextMenuEvent(QContextMenuEvent* event)
{
    // A menu asked for by key opens at the slot, since the pointer may be anywhere.
    if (event->reason() == QContextMenuEvent::Keyboard)
        openMenuAtSlot();
    else
        DriveMenu->popup(event->globalPos());
    event->accept();
}

void TVDrivePanel::openMenuAtSlot()
{
    // Below the slot's left end, where the disk's label begins.
    DriveMenu->popup(mapToGlobal(InsertArea->geometry().bottomLeft() + QPoint(0, 1)));
}

void TVDrivePanel::pressSlot()
{
    // As the click on the slot: a loaded drive takes no disk.
    if (!loaded_)
        emit insertClicked();
}

void TVDrivePanel::pressEject()
{
    if (loaded_)
        emit ejectClicked();
}

// The handled keys return without reaching the base class, even when the slot or button has
// nothing to do. Other keys and combinations go to QWidget, which lets the parent have them.
void TVDrivePanel::keyPressEvent(QKeyEvent* event)
{
    // Enter on the number pad carries KeypadModifier; with that removed it counts as a key without
    // modifiers.
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (modifiers == Qt::NoModifier)
            return pressSlot();
        break;
    case Qt::Key_Delete:
        if (modifiers == Qt::NoModifier)
            return pressEject();
        break;
    case Qt::Key_Menu:
        return openMenuAtSlot();
    case Qt::Key_F10:
        if (modifiers == Qt::ShiftModifier)
            return openMenuAtSlot();
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void TVDrivePanel::focusInEvent(QFocusEvent* event)
{
    updateFocusMark();
    QWidget::focusInEvent(event);
}

void TVDrivePanel::focusOutEvent(QFocusEvent* event)
{
    updateFocusMark();
    QWidget::focusOutEvent(event);
}

void TVDrivePanel::updateFocusMark()
{
    // As the style marks buttons: once the keyboard has moved the focus in this window.
    FocusMark->setVisible(hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange));
}

// Gives the path only for a drop of exactly one local file that exists, and an empty string
// otherwise. A folder is refused, but neither the file's extension nor its content is looked at.
QString TVDrivePanel::droppedImageFile(const QMimeData* data)
{
    if (!data || !data->hasUrls())
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile())
        return {};
    // The path's own bytes, so that a name that is not UTF-8 names the same file.
    const QByteArray encoded = urls.first().path(QUrl::FullyEncoded).toLatin1();
    // The fully encoded path is plain ASCII, so toLatin1 loses nothing. A name byte E9 arrives as
    // "%E9" and becomes that one byte again, where decoding it as UTF-8 would have altered it.
    const QString path = pathFromNative(QByteArray::fromPercentEncoding(encoded));
    return QFileInfo(path).isFile() ? path : QString();
}

void TVDrivePanel::dragEnterEvent(QDragEnterEvent* event)
{
    if (!droppedImageFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

// Makes the same test as dragEnterEvent, so the answer does not change while the pointer moves
// over the panel.
void TVDrivePanel::dragMoveEvent(QDragMoveEvent* event)
{
    if (!droppedImageFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TVDrivePanel::dropEvent(QDropEvent* event)
{
    // Tested again because the file may have disappeared since the drag came in.
    const QString path = droppedImageFile(event->mimeData());
    if (path.isEmpty())
        return;
    event->acceptProposedAction();
    // Sent for a loaded drive as well as an empty one; the receiver decides what happens to the
    // disk already in.
    emit fileDropped(path);
}

void TVDrivePanel::setFileNameText(const QString& text)
{
    FileNameLabel->setText(text);
    updateDescriptions();
}

// Affects only the label on the picture; the accessible name still contains the text while a disk
// is in.
void TVDrivePanel::setFileNameVisible(bool visible)
{
    FileNameLabel->setVisible(visible);
}

void TVDrivePanel::setDriveNumText(const QString& text)
{
    DriveNumLabel->setText(text);
    // No layout manages the label, so it must be resized to fit the new text. newDisk reads the
    // drive's number back from this label.
    DriveNumLabel->adjustSize();
    updateDescriptions();
}

void TVDrivePanel::playSound(const QString& name)
{
    // The qualified name reaches the free function; without it the call would find this method and
    // recurse without end.
    halvex::playSound(name);
}

// Uses the dialogs given to the panel if there are any, otherwise a temporary QtDialogs with the
// panel as parent. chooseFile makes the same choice.
void TVDrivePanel::showMessage(const QString& text)
{
    if (dialogs_)
        return dialogs_->message(text);
    QtDialogs(this).message(text);
}

QString TVDrivePanel::chooseFile(const QString& title, const QStringList& filters)
{
    if (dialogs_)
        return dialogs_->chooseFile(title, filters);
    return QtDialogs(this).chooseFile(title, filters);
}

} // namespace halvex
