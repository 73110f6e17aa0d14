/*
 * Shows what a disk image holds and, once enableFiles has been called, lets its files be saved,
 * viewed, dragged out, added, renamed and deleted. fill builds the facts and the table from an
 * ImageContents and keeps the format, damage flag and file list that later decisions use. Reading
 * goes through read, which opens the image afresh each time. Changes go through edit, which asks
 * readOnlyReason first and afterwards reloads the dialog from the file, so the table follows the
 * disk and not the request.
 */
#include "drives/gui/DiskContentsDialog.h"

#include "drives/formats/BasicText.h"
#include "drives/formats/DiskBasic.h"
#include "platform/NativePath.h"
#include "server/Dialogs.h"

#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

namespace halvex {

namespace {

// A size cell that sorts by its number, not by its text.
QTableWidgetItem* sizeItem(qint64 size)
{
    auto* item = new QTableWidgetItem;
    // Stored as a number, which makes the table put 9 before 10; as text, "10" would come first.
    item->setData(Qt::DisplayRole, qlonglong(size));
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

// The table of files; a row dragged out is a temporary file holding the file's bytes.
class FilesTable final : public QTableWidget {
public:
    // The dialog is the table's parent as well as the source of its files, so dialog_ stays valid
    // for the table's life.
    FilesTable(int rows, TDiskContentsDialog* dialog)
        : QTableWidget(rows, 3, dialog), dialog_(dialog)
    {
    }

protected:
    QStringList mimeTypes() const override { return {QStringLiteral("text/uri-list")}; }
    QMimeData* mimeData(const QList<QTableWidgetItem*>& items) const override
    {
        // Returning null here or below makes the view start no drag at all.
        if (items.isEmpty())
            return nullptr;
        // The file is written out when the drag starts, since the receiver gets a path. The name
        // comes from column 0, whichever cell was grabbed, because that is where fill stores it.
        const QString exported =
            dialog_->exportForDrag(item(items.first()->row(), 0)->data(Qt::UserRole).toString());
        if (exported.isEmpty())
            return nullptr;
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(exported)});
        return data;
    }
    // The model offers these actions for drags as well, so a receiver cannot ask for a move.
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }

private:
    TDiskContentsDialog* dialog_;
};

// A name a file system takes as it is: the last part of the path, '/' and NUL never in it.
QString localName(const QString& name)
{
    // "CMDS/edit" gives "edit"; with no slash, lastIndexOf gives -1 and the whole name is kept.
    QString leaf = name.mid(name.lastIndexOf(u'/') + 1);
    leaf.replace(QChar(0), u'_');
    // These cannot name a file inside a directory, so a fixed name takes their place.
    if (leaf.isEmpty() || leaf == QLatin1String(".") || leaf == QLatin1String(".."))
        leaf = QStringLiteral("file");
    return leaf;
}

} // namespace

QString TDiskContentsDialog::freeText(const DiskListing& listing)
{
    const QLocale locale;
    // Negative means not known; the empty text makes fill leave the row out.
    if (listing.freeBytes < 0)
        return {};
    const QString bytes = locale.toString(listing.freeBytes) + QStringLiteral(" bytes");
    // Without a granule count the bytes stand alone. With 2 granules and 4608 bytes the text is "2
    // granules (4,608 bytes)" in an English locale.
    if (listing.freeGranules < 0)
        return bytes;
    return (listing.freeGranules == 1 ? QStringLiteral("1 granule")
                                      : QStringLiteral("%1 granules").arg(listing.freeGranules)) +
           QStringLiteral(" (") + bytes + u')';
}

TDiskContentsDialog::TDiskContentsDialog(const QString& path, const ImageContents& contents,
                                         QWidget* parent)
    : QDialog(parent), path_(path)
{
    setObjectName(QStringLiteral("DiskContentsDialog"));
    setWindowTitle(QStringLiteral("Contents of ") + QFileInfo(path).fileName());
    form_ = new QFormLayout;
    table_ = new FilesTable(0, this);
    table_->setObjectName(QStringLiteral("FilesTable"));
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Size")});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setAccessibleName(QStringLiteral("Files on the disk"));

    fileButtons_ = new QWidget(this);
    auto* row = new QHBoxLayout(fileButtons_);
    row->setContentsMargins(0, 0, 0, 0);
    const auto button = [&](const QString& text, const char* name) {
        auto* b = new QPushButton(text, fileButtons_);
        b->setObjectName(QLatin1String(name));
        // Push buttons in a dialog are automatic defaults unless told otherwise, and Enter could
        // then press Save or Delete.
        b->setAutoDefault(false);
        row->addWidget(b);
        return b;
    };
    save_ = button(QStringLiteral("Save\u2026"), "SaveButton");
    view_ = button(QStringLiteral("View"), "ViewButton");
    add_ = button(QStringLiteral("Add\u2026"), "AddButton");
    rename_ = button(QStringLiteral("Rename\u2026"), "RenameButton");
    delete_ = button(QStringLiteral("Delete"), "DeleteButton");
    row->addStretch();
    // The dialog starts as a plain listing; enableFiles shows the buttons once there is a Dialogs
    // to ask and report through.
    fileButtons_->hide();
    // The name is looked up at the moment of the click, so the handlers follow the current
    // selection.
    connect(save_, &QPushButton::clicked, this, [this] { saveFile(selectedName()); });
    connect(view_, &QPushButton::clicked, this, [this] { viewFile(selectedName()); });
    connect(rename_, &QPushButton::clicked, this, [this] { renameFile(selectedName()); });
    connect(delete_, &QPushButton::clicked, this, [this] { deleteFile(selectedName()); });
    // dialogs_ is used without a check because the button stays hidden until enableFiles has set
    // it.
    connect(add_, &QPushButton::clicked, this, [this] {
        const QString chosen =
            dialogs_->chooseFile(QStringLiteral("Add a file to ") + QFileInfo(path_).fileName(),
                                 {QStringLiteral("All files (*)")});
        if (!chosen.isEmpty())
            addFiles({chosen});
    });
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { updateButtons(); });
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this] {
        // The table can be double-clicked before enableFiles was called, unlike the hidden
        // buttons, so this handler has to check.
        if (dialogs_)
            viewFile(selectedName());
    });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form_);
    layout->addWidget(table_);
    layout->addWidget(fileButtons_);
    layout->addWidget(buttons);
    // Comes last because fill works on the form, the table and the buttons made above.
    fill(contents);
    resize(460, 380);
}

TDiskContentsDialog::~TDiskContentsDialog() = default;

void TDiskContentsDialog::fill(const ImageContents& contents)
{
    const DiskListing& listing = contents.listing;
    // An image that could not be opened counts as Unknown, which makes readOnlyReason refuse
    // changes to it.
    format_ = contents.error.isEmpty() ? listing.format : DiskFormat::Unknown;
    damaged_ = listing.damaged;
    // Kept for addFiles, which looks here for a file of the same name.
    files_ = listing.files;
    // removeRow deletes the row's widgets too, so a reload leaves no old labels behind.
    while (form_->rowCount() > 0)
        form_->removeRow(0);
    facts_.clear();
    // Adds one row and the same fact as a line of text in facts_. An empty value adds nothing, so
    // the calls below need no tests for facts a disk lacks.
    auto addFact = [&](const QString& name, const QString& value) {
        if (value.isEmpty())
            return;
        auto* label = new QLabel(value);
        // The label and problem texts may hold names from the image; as plain text, a '<' in them
        // is shown and not taken as markup.
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form_->addRow(name, label);
        facts_ << name + u' ' + value;
    };
    addFact(QStringLiteral("Format:"),
            contents.error.isEmpty() ? formatName(listing.format) : QString());
    addFact(QStringLiteral("Cannot read:"), contents.error);
    addFact(QStringLiteral("Label:"), listing.label);
    addFact(QStringLiteral("Header:"), contents.header.description());
    addFact(QStringLiteral("Not served:"), contents.header.refusal);
    if (contents.error.isEmpty())
        addFact(QStringLiteral("Size:"), listing.sectors == 1
                                             ? QStringLiteral("1 sector")
                                             : QStringLiteral("%1 sectors").arg(listing.sectors));
    addFact(QStringLiteral("Free:"), freeText(listing));
    if (listing.damaged)
        addFact(QStringLiteral("Damaged:"), listing.problem);

    // With sorting on, setting the name would move the row at once, and its type and size would
    // then land in another file's row.
    table_->setSortingEnabled(false);
    table_->clearContents();
    table_->setRowCount(int(listing.files.size()));
    for (int row = 0; row < listing.files.size(); ++row) {
        const DiskFile& f = listing.files[row];
        // The slash is for display and is also how updateButtons tells a directory; the name
        // without it is kept under UserRole for the file operations.
        auto* name = new QTableWidgetItem(f.directory ? f.name + u'/' : f.name);
        name->setData(Qt::UserRole, f.name);
        table_->setItem(row, 0, name);
        table_->setItem(
            row, 1, new QTableWidgetItem(f.ascii ? f.type + QStringLiteral(", ASCII") : f.type));
        table_->setItem(row, 2, sizeItem(f.size));
    }
    // Turned on again once the rows are complete, which also lets the user sort by a click on a
    // header.
    table_->setSortingEnabled(true);
    table_->sortByColumn(0, Qt::AscendingOrder);
    table_->resizeColumnsToContents();
    // The old selection went with the old rows, so the buttons have to be worked out again.
    updateButtons();
}

void TDiskContentsDialog::reload()
{
    fill(readImageContents(path_));
}

void TDiskContentsDialog::enableFiles(Dialogs* dialogs, std::function<bool()> inDrive)
{
    dialogs_ = dialogs;
    // Kept as a function and asked anew each time, because the disk can go into or out of a drive
    // while the dialog is open.
    inDrive_ = std::move(inDrive);
    fileButtons_->show();
    table_->setDragEnabled(true);
    // The table takes no drops itself, so files dropped over it reach the dialog's own dropEvent.
    table_->setDragDropMode(QAbstractItemView::DragOnly);
    setAcceptDrops(true);
    updateButtons();
}

QString TDiskContentsDialog::readOnlyReason() const
{
    // Comes first because it holds for any format. The function is empty until enableFiles sets
    // it, and calling an empty one would throw.
    if (inDrive_ && inDrive_())
        return QString::fromLatin1(kEjectFirst);
    // Tested ahead of the general case below, which would also catch OS-9 but say less.
    if (format_ == DiskFormat::Os9)
        return QStringLiteral("OS-9 disks are read-only here: their files can be read out, not "
                              "written");
    if (format_ != DiskFormat::DiskBasic)
        return QStringLiteral("Files are written to Disk BASIC disks only");
    if (damaged_)
        return QStringLiteral("The disk is damaged: its files are not written here");
    return {};
}

void TDiskContentsDialog::updateButtons()
{
    if (!save_)
        return;
    const QString name = selectedName();
    // The empty name is tested first, so no table item is looked up when nothing is selected. A
    // trailing slash marks a directory, which has no bytes to save or view.
    const bool file =
        !name.isEmpty() && !table_->item(table_->currentRow(), 0)->text().endsWith(u'/');
    save_->setEnabled(file);
    view_->setEnabled(file);
    const QString refused = readOnlyReason();
    // These three change the disk, so one refusal turns them off together and becomes their
    // tooltip. Add needs no selection; the other two need a file.
    for (QPushButton* b : {add_, rename_, delete_}) {
        b->setEnabled(refused.isEmpty() && (b == add_ || file));
        b->setToolTip(refused);
    }
}

QString TDiskContentsDialog::selectedName() const
{
    // Whole rows are selected, one at a time, so the selected cells share a row and the first one
    // is enough.
    const QList<QTableWidgetItem*> selected = table_->selectedItems();
    return selected.isEmpty()
               ? QString()
               : table_->item(selected.first()->row(), 0)->data(Qt::UserRole).toString();
}

// Gives the file's bytes, or nothing after the user has been told why. saveFile, viewFile and
// exportForDrag can therefore just return when it comes back empty, without a message of their
// own.
std::optional<FileRead> TDiskContentsDialog::read(const QString& name)
{
    if (!dialogs_)
        return std::nullopt;
    const int fd = ::open(nativePath(path_).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        dialogs_->error(QStringLiteral("Cannot read %1").arg(path_));
        return std::nullopt;
    }
    FileRead file;
    const QString refused = readFileOfImage(fd, name, &file);
    ::close(fd);
    // Either the image as a whole is refused or the one file fails; whichever text applies is
    // shown. A directory ends here too, since any error other than None counts as a failure.
    if (!refused.isEmpty() || file.error != FileReadError::None) {
        dialogs_->error(refused.isEmpty() ? file.problem : refused);
        return std::nullopt;
    }
    return file;
}

void TDiskContentsDialog::saveFile(const QString& name)
{
    if (name.isEmpty())
        return;
    // Read before asking for a target, so a file that cannot be read does not first make the user
    // pick a place for it.
    const auto file = read(name);
    if (!file)
        return;
    const QString target =
        dialogs_->chooseFile(QStringLiteral("Save ") + name, {QStringLiteral("All files (*)")});
    if (target.isEmpty())
        return;
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed save leaves
    // an existing target as it was. A short write counts as a failure.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(file->bytes) != file->bytes.size() ||
        !out.commit())
        dialogs_->error(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
}

void TDiskContentsDialog::viewFile(const QString& name)
{
    if (name.isEmpty())
        return;
    const auto file = read(name);
    if (!file)
        return;
    auto* window = new QDialog(this);
    window->setObjectName(QStringLiteral("FileViewerDialog"));
    // The window deletes itself when closed; as a child of this dialog it also goes when the
    // dialog does.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(name);
    auto* text = new QPlainTextEdit(window);
    text->setObjectName(QStringLiteral("FileViewer"));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setPlainText(fileText(file->entry, file->bytes));
    text->setAccessibleName(name + QStringLiteral(" as text"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window);
    connect(buttons, &QDialogButtonBox::rejected, window, &QDialog::reject);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(text);
    layout->addWidget(buttons);
    window->resize(560, 420);
    viewer_ = text;
    // open returns at once, so this method ends while the viewer is still on screen.
    window->open();
}

QString TDiskContentsDialog::exportForDrag(const QString& name)
{
    if (name.isEmpty() || !dialogs_)
        return {};
    const auto file = read(name);
    if (!file)
        return {};
    // Made at the first drag and kept with the dialog, since the receiver may read the file after
    // the drag has ended. QTemporaryDir removes its files when it is destroyed.
    if (!dragDir_)
        dragDir_ = std::make_unique<QTemporaryDir>();
    const QString target = dragDir_->filePath(localName(name));
    QFile out(target);
    // Dragging the same name again overwrites the earlier copy. Any failure gives an empty path,
    // which makes mimeData call off the drag.
    if (!dragDir_->isValid() || !out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(file->bytes) != file->bytes.size())
        return {};
    return target;
}

// The one way to change the disk, shared by rename, delete and add: the caller passes the change
// as a function and learns whether it worked.
bool TDiskContentsDialog::edit(const std::function<EditResult(DiskBasicEditor&)>& change)
{
    if (!dialogs_)
        return false;
    // Asked again at the moment of the change, because the disk may have gone into a drive since
    // the buttons were last updated.
    if (const QString refused = readOnlyReason(); !refused.isEmpty()) {
        dialogs_->error(refused);
        return false;
    }
    const EditResult result = editImageFile(path_, change);
    // Reloaded after a failure as well, and before the message, so the table behind it shows what
    // the file holds now.
    reload();
    if (!result.ok())
        dialogs_->error(result.text);
    return result.ok();
}

void TDiskContentsDialog::renameFile(const QString& name)
{
    if (name.isEmpty() || !dialogs_)
        return;
    const QString to = dialogs_
                           ->askText(QStringLiteral("Rename ") + name,
                                     QStringLiteral("New name (8 letters, a dot, 3 more):"), name)
                           .trimmed();
    // An empty answer or an unchanged name leaves the disk alone. A change of case alone is not
    // equal here and goes on to the editor.
    if (to.isEmpty() || to == name)
        return;
    edit([&](DiskBasicEditor& editor) { return editor.rename(name, to); });
}

void TDiskContentsDialog::deleteFile(const QString& name)
{
    // The order matters: the question is put only when there is a name and a dialogs_ to ask with.
    if (name.isEmpty() || !dialogs_ ||
        !dialogs_->confirm(
            QStringLiteral("Delete %1 from %2?").arg(name, QFileInfo(path_).fileName())))
        return;
    edit([&](DiskBasicEditor& editor) { return editor.remove(name); });
}

void TDiskContentsDialog::addFiles(const QStringList& paths)
{
    if (!dialogs_)
        return;
    // A file that is too large, unreadable or badly named is reported and skipped, and the rest go
    // on. A declined replacement or a failed edit ends the whole run; files added before that stay
    // on the disk.
    for (const QString& path : paths) {
        QFile source(path);
        // Checked before reading, so a huge file is never loaded into memory just to be refused.
        if (source.size() > decb::kGranules * decb::kGranuleBytes) {
            dialogs_->error(QStringLiteral("%1 is larger than a Disk BASIC disk holds (%2 bytes)")
                                .arg(path)
                                .arg(decb::kGranules * decb::kGranuleBytes));
            continue;
        }
        if (!source.open(QIODevice::ReadOnly)) {
            dialogs_->error(QStringLiteral("Cannot read %1: %2").arg(path, source.errorString()));
            continue;
        }
        const QByteArray bytes = source.readAll();
        QString name;
        if (const QString refused = checkDecbName(QFileInfo(path).fileName(), &name);
            !refused.isEmpty()) {
            dialogs_->error(refused);
            continue;
        }
        bool replace = false;
        // edit refreshes files_ after each file, so two sources in one run that give the same disk
        // name are caught at the second. Case is ignored in the comparison.
        for (const DiskFile& f : files_)
            if (f.name.compare(name, Qt::CaseInsensitive) == 0) {
                if (!dialogs_->confirm(
                        QStringLiteral("%1 is on the disk already. Replace it?").arg(name)))
                    return;
                replace = true;
            }
        const DecbKind kind = defaultKind(name, bytes);
        // ASCII files get the CoCo's line ends; other kinds are stored byte for byte.
        const QByteArray stored = kind.ascii ? cocoLineEnds(bytes) : bytes;
        if (!edit([&](DiskBasicEditor& editor) { return editor.add(name, stored, kind, replace); }))
            return;
    }
}

void TDiskContentsDialog::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt delivers no drop unless the drag was accepted on entering, so a disk that cannot be
    // written refuses it here.
    if (dialogs_ && event->mimeData()->hasUrls() && readOnlyReason().isEmpty())
        event->acceptProposedAction();
}

void TDiskContentsDialog::dropEvent(QDropEvent* event)
{
    if (event->source() == table_) // a file of this disk dragged out and back
        return;
    QStringList paths;
    // Remote addresses and folders are passed over without a message; when nothing else was
    // dropped, the event is left unaccepted.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    // If the disk has become read-only since the drag entered, edit reports it and the run stops
    // there.
    addFiles(paths);
}

} // namespace halvex
