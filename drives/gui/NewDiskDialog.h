#pragma once

#include "drives/formats/DiskImageFile.h"

#include <QDialog>

class QLineEdit;
class QPushButton;
class QRadioButton;

namespace halvex {

// "New disk…" of a drive: where the new image goes, and whether it is an empty file for
// the CoCo to format or a formatted Disk BASIC disk.
class TNewDiskDialog final : public QDialog {
    Q_OBJECT
public:
    explicit TNewDiskDialog(int driveNum, QWidget* parent = nullptr);

    QString path() const;
    void setPath(const QString& path);
    NewDiskFormat format() const;
    void setFormat(NewDiskFormat format);
    // Where "Browse…" opens while no name is typed.
    void setStartFolder(const QString& folder) { startFolder_ = folder; }

private:
    void browse();
    void updateOk();

    int driveNum_ = 0;
    QString startFolder_;
    QLineEdit* pathEdit_ = nullptr;
    QRadioButton* empty_ = nullptr;
    QRadioButton* diskBasic_ = nullptr;
    QPushButton* ok_ = nullptr;
};

} // namespace halvex
