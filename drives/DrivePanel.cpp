/*
 * Draws a floppy drive front from pictures and labels at fixed positions and connects it to a
 * TVDrive. Clicks on the two transparent areas call the drive, and the drive answers through the
 * DriveView methods, which show or hide the disk face, the file name and the LEDs. One timer
 * serves both LEDs, and every access goes through lightLED. The message box and the file dialog
 * can each be replaced by a function.
 */
#include "drives/DrivePanel.h"

#include "app/ErrorBox.h"
#include "drives/JpegImage.h"
#include "drives/SoundPlayer.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>

namespace halvex {

namespace {

// The panel's size when the drive picture cannot be read.
constexpr QSize kPanelSize{237, 68};
// Dark ink on the light bezel and the paper label, whatever the desktop's colours.
const QColor kInk{24, 24, 24};

// Changes only the text colour in a copy of the label's palette; the other colours stay as they
// were.
void setInk(QLabel* label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kInk);
    label->setPalette(palette);
}

} // namespace

TClickArea::TClickArea(QWidget* parent) : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
}

void TClickArea::mousePressEvent(QMouseEvent* event)
{
    // Pressing another button while the left one is held clears the flag, so that click is
    // cancelled.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void TClickArea::mouseReleaseEvent(QMouseEvent* event)
{
    // Qt keeps sending mouse events here while the button is held, even outside the area, so the
    // position has to be tested: dragging off before the release cancels the click.
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    // Emitted last, because the receiver may open a modal dialog with its own event loop; the
    // press is already forgotten by then.
    if (click)
        emit clicked();
}

TVDrivePanel::TVDrivePanel(QWidget* parent) : QWidget(parent)
{
    // Created bottom to top: a later child is drawn over and takes the mouse before the
    // earlier ones, so the two click areas lie above everything.
    DriveImage = makePicture(QStringLiteral(":/art/DRIVE.jpg"), {0, 0},
                             QStringLiteral("DriveImage"));
    FaceImage = makePicture(QStringLiteral(":/art/DRIVEFACE.jpg"), {37, 15},
                            QStringLiteral("FaceImage"));
    FaceImage->hide();
    GreenLED = makePicture(QStringLiteral(":/art/GREENLED.jpg"), {110, 45},
                           QStringLiteral("GreenLED"));
    GreenLED->hide();
    // Both LEDs sit at the same spot, which is why lighting one hides the other.
    RedLED = makePicture(QStringLiteral(":/art/REDLED.jpg"), {110, 45}, QStringLiteral("RedLED"));
    RedLED->hide();

    FileNameLabel = new QLabel(this);
    FileNameLabel->setObjectName(QStringLiteral("FileNameLabel"));
    FileNameLabel->setGeometry(63, 18, 108, 12);
    FileNameLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A file name is shown literally, even when it contains something that looks like markup.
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
    InsertArea->setGeometry(40, 18, 158, 16);
    InsertArea->setToolTip(QStringLiteral("Click here to insert a new disk"));
    // No check for an inserted disk is needed here: InsertAreaClick returns at once when the drive
    // has a path.
    connect(InsertArea, &TClickArea::clicked, this, [this] { drive().InsertAreaClick(); });

    EjectArea = new TClickArea(this);
    EjectArea->setObjectName(QStringLiteral("EjectArea"));
    EjectArea->setGeometry(59, 42, 16, 11);
    EjectArea->setToolTip(QStringLiteral("Click here to eject the disk"));
    // Harmless on an empty drive, where EjectDisk does nothing.
    connect(EjectArea, &TClickArea::clicked, this, [this] { drive().EjectDisk(); });

    LEDTimer = new QTimer(this);
    LEDTimer->setObjectName(QStringLiteral("LEDTimer"));
    LEDTimer->setSingleShot(true);
    connect(LEDTimer, &QTimer::timeout, this, &TVDrivePanel::LEDTimerTimer);

    const QPixmap drivePicture = DriveImage->pixmap();
    // The fallback size still contains both click areas, which reach to x 198 and y 53, so the
    // drive can be used without its picture.
    setFixedSize(drivePicture.isNull() ? kPanelSize : drivePicture.size());

    // Comes after the widgets because TVDrive's constructor already calls setDriveNumText, which
    // needs DriveNumLabel.
    drive_ = std::make_unique<TVDrive>(this);
}

TVDrivePanel::~TVDrivePanel()
{
    // The timer goes first, then the drive closes its image without touching the view.
    LEDTimer->stop();
    drive_.reset();
}

QLabel* TVDrivePanel::makePicture(const QString& resource, QPoint topLeft, const QString& name)
{
    auto* label = new QLabel(this);
    label->setObjectName(name);
    const QPixmap picture = QPixmap::fromImage(loadJpegResource(resource));
    label->setPixmap(picture);
    label->setGeometry(QRect(topLeft, picture.size()));
    return label;
}

void TVDrivePanel::ReadLEDOn(int ms) { lightLED(GreenLED, RedLED, ms); }

void TVDrivePanel::WriteLEDOn(int ms) { lightLED(RedLED, GreenLED, ms); }

// The latest call decides the time, whether longer or shorter: an insert lights the read LED
// twice, and the second call's 1000 ms counts.
void TVDrivePanel::lightLED(QLabel* lit, QLabel* dark, int ms)
{
    // Every access restarts the countdown; 0 or less leaves the LED lit.
    LEDTimer->stop();
    lit->show();
    dark->hide();
    if (ms > 0)
        LEDTimer->start(ms);
}

void TVDrivePanel::LEDsOff()
{
    GreenLED->hide();
    RedLED->hide();
}

void TVDrivePanel::LEDTimerTimer()
{
    LEDTimer->stop();
    LEDsOff();
}

void TVDrivePanel::setFaceVisible(bool visible)
{
    FaceImage->setVisible(visible);
}

void TVDrivePanel::setFileNameText(const QString& text)
{
    FileNameLabel->setText(text);
}

void TVDrivePanel::setFileNameVisible(bool visible)
{
    FileNameLabel->setVisible(visible);
}

void TVDrivePanel::setDriveNumText(const QString& text)
{
    DriveNumLabel->setText(text);
    // No layout sizes this label, so a change from "9" to "10" would be cut off without this.
    DriveNumLabel->adjustSize();
}

void TVDrivePanel::playSound(const QString& name)
{
    // The qualified name is needed: a plain playSound would find this method and call itself
    // without end.
    halvex::playSound(name);
}

void TVDrivePanel::showMessage(const QString& text)
{
    if (messageShower_) {
        messageShower_(text);
        return;
    }
    showMessageBox(this, text);
}

QString TVDrivePanel::chooseFile(const QString& title, const QStringList& filters)
{
    if (fileChooser_)
        return fileChooser_(title, filters);
    // The nested event loop of exec may destroy this panel and the dialog with it. The QPointer
    // then becomes null, which is why it is tested again after exec; deleting a null pointer does
    // nothing.
    QPointer<QFileDialog> dialog = new QFileDialog(this, title);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile); // a new name makes a blank disk
    dialog->setNameFilters(filters);
    if (!filters.isEmpty())
        dialog->selectNameFilter(filters.first());
    // Stays empty on cancel; InsertAreaClick passes that on to SetDiskPath, which returns early
    // because an empty drive's path is empty too.
    QString chosen;
    if (dialog->exec() == QDialog::Accepted && dialog && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().first();
    delete dialog;
    return chosen;
}

} // namespace halvex
