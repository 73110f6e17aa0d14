#pragma once

#include "drives/formats/DiskImageFile.h"

#include <QDialog>

class QTableWidget;

namespace halvex {

// "Contents…" of a drive: the disk's format, label, header and free space, and a table of
// its files (name, type, size) that sorts by any column.
class TDiskContentsDialog final : public QDialog {
    Q_OBJECT
public:
    TDiskContentsDialog(const QString& path, const ImageContents& contents,
                        QWidget* parent = nullptr);

    QTableWidget* table() const { return table_; }
    // The lines above the table, as shown.
    QStringList facts() const { return facts_; }

    // A free space for people: "61 granules (140,544 bytes)", "157,696 bytes".
    static QString freeText(const DiskListing& listing);

private:
    QTableWidget* table_ = nullptr;
    QStringList facts_;
};

} // namespace halvex
