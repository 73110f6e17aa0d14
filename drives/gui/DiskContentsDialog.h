#pragma once

#include "drives/formats/DiskFileEdit.h"
#include "drives/formats/DiskImageFile.h"

#include <QDialog>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

class QFormLayout;

class QPushButton;
class QTableWidget;

namespace halvex {

class Dialogs;

// "Contents…" of a drive, or of an image file in no drive: the disk's format, label,
// header and free space, and a table of its files (name, type, size) that sorts by any
// column. With files enabled, a file is saved, viewed as text, or dragged out; on a Disk
// BASIC disk that no drive holds, files are added (button or drop), renamed and deleted.
class TDiskContentsDialog final : public QDialog {
    Q_OBJECT
public:
    TDiskContentsDialog(const QString& path, const ImageContents& contents,
                        QWidget* parent = nullptr);
    ~TDiskContentsDialog() override;

    QTableWidget* table() const { return table_; }
    // The lines above the table, as shown.
    QStringList facts() const { return facts_; }

    // A free space for people: "61 granules (140,544 bytes)", "157,696 bytes".
    static QString freeText(const DiskListing& listing);

    // Shows the file buttons. Choices and refusals go through dialogs; inDrive says whether
    // a drive holds the image now (its files are then only read).
    void enableFiles(Dialogs* dialogs, std::function<bool()> inDrive);

    // What the buttons do, for the file named name.
    void saveFile(const QString& name);
    void viewFile(const QString& name);
    void renameFile(const QString& name);
    void deleteFile(const QString& name);
    // Adds these files of this computer, each under its own name.
    void addFiles(const QStringList& paths);
    // The file of the selected row; empty when none.
    QString selectedName() const;
    // The text viewer last opened by View.
    QPlainTextEdit* viewer() const { return viewer_; }
    // Why the disk takes no writes now; empty when it does.
    QString readOnlyReason() const;
    // Writes the file to a temporary file for a drag out; its path, or empty.
    QString exportForDrag(const QString& name);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void reload();
    void fill(const ImageContents& contents);
    void updateButtons();
    // The file read out of the image; nullopt after saying why not.
    std::optional<FileRead> read(const QString& name);
    // Runs an edit of the image; false after saying why it was refused.
    bool edit(const std::function<EditResult(DiskBasicEditor&)>& change);

    QString path_;
    DiskFormat format_ = DiskFormat::Unknown;
    bool damaged_ = false;
    QList<DiskFile> files_;
    QFormLayout* form_ = nullptr;
    QTableWidget* table_ = nullptr;
    QStringList facts_;
    Dialogs* dialogs_ = nullptr;
    std::function<bool()> inDrive_;
    QWidget* fileButtons_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* view_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* rename_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPointer<QPlainTextEdit> viewer_;
    std::unique_ptr<QTemporaryDir> dragDir_;
};

} // namespace halvex
