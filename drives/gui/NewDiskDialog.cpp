/*
 * Builds the form that collects a path and a format for a new disk image; it creates no file
 * itself. A typed name and one picked in the file dialog both land in the path field, whose change
 * signal decides whether the OK button is enabled. The choices are read back through path() and
 * format(), and both can also be set from code.
 */
#include "drives/gui/NewDiskDialog.h"

#include "drives/VirtualDrive.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace halvex {

TNewDiskDialog::TNewDiskDialog(int driveNum, QWidget* parent) : QDialog(parent), driveNum_(driveNum)
{
    setObjectName(QStringLiteral("NewDiskDialog"));
    setWindowTitle(QStringLiteral("New Disk for Drive ") + QString::number(driveNum));

    pathEdit_ = new QLineEdit(this);
    pathEdit_->setObjectName(QStringLiteral("PathEdit"));
    pathEdit_->setAccessibleName(QStringLiteral("File"));
    auto* browse = new QPushButton(QStringLiteral("Browse\u2026"), this);
    browse->setObjectName(QStringLiteral("BrowseButton"));
    connect(browse, &QPushButton::clicked, this, &TNewDiskDialog::browse);
    // updateOk() uses ok_, which is still null here, so the field's text must not change before
    // the button box below is built.
    connect(pathEdit_, &QLineEdit::textChanged, this, &TNewDiskDialog::updateOk);
    auto* fileRow = new QHBoxLayout;
    auto* fileLabel = new QLabel(QStringLiteral("&File:"), this);
    fileLabel->setBuddy(pathEdit_);
    fileRow->addWidget(fileLabel);
    fileRow->addWidget(pathEdit_, 1);
    fileRow->addWidget(browse);

    auto* kind = new QGroupBox(QStringLiteral("Disk"), this);
    empty_ = new QRadioButton(QStringLiteral("Empty (the CoCo formats it)"), kind);
    empty_->setObjectName(QStringLiteral("EmptyChoice"));
    diskBasic_ = new QRadioButton(QStringLiteral("Disk BASIC, 35 tracks"), kind);
    diskBasic_->setObjectName(QStringLiteral("DiskBasicChoice"));
    // Both radio buttons have the group box as parent, which makes them exclusive: checking one
    // unchecks the other, and one is checked from the start.
    diskBasic_->setChecked(true);
    auto* kindLayout = new QVBoxLayout(kind);
    kindLayout->addWidget(diskBasic_);
    kindLayout->addWidget(empty_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    ok_->setText(QStringLiteral("Create and Insert"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fileRow);
    layout->addWidget(kind);
    layout->addWidget(buttons);
    // The empty field has sent no change signal yet, so this call is what disables OK at the
    // start.
    updateOk();
    resize(460, sizeHint().height());
}

void TNewDiskDialog::browse()
{
    // The dialog does not ask to replace a file: a new disk never does, and the creation
    // says so if the name is taken.
    const QString chosen = QFileDialog::getSaveFileName(
        this, QStringLiteral("New Image for Drive ") + QString::number(driveNum_),
        pathEdit_->text().isEmpty() ? startFolder_ : pathEdit_->text(),
        TVDrive::newImageFilters().join(QStringLiteral(";;")), nullptr,
        QFileDialog::DontConfirmOverwrite);
    // A cancelled file dialog gives an empty string, and the name already in the field then stays.
    if (!chosen.isEmpty())
        pathEdit_->setText(chosen);
}

void TNewDiskDialog::updateOk()
{
    // Trimming serves this test alone: three blanks count as no name, while path() returns the
    // text with its outer spaces.
    ok_->setEnabled(!pathEdit_->text().trimmed().isEmpty());
}

QString TNewDiskDialog::path() const
{
    return pathEdit_->text();
}

void TNewDiskDialog::setPath(const QString& path)
{
    // Setting the text sends the change signal when it differs, so OK follows a path set from code
    // too.
    pathEdit_->setText(path);
}

NewDiskFormat TNewDiskDialog::format() const
{
    // Looking at one button is enough, since the two exclude each other.
    return diskBasic_->isChecked() ? NewDiskFormat::DiskBasic : NewDiskFormat::Empty;
}

void TNewDiskDialog::setFormat(NewDiskFormat format)
{
    (format == NewDiskFormat::DiskBasic ? diskBasic_ : empty_)->setChecked(true);
}

} // namespace halvex
