#include "drives/gui/DiskContentsDialog.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QTableWidget>
#include <QVBoxLayout>

namespace halvex {

namespace {

// A size cell that sorts by its number, not by its text.
QTableWidgetItem* sizeItem(qint64 size)
{
    auto* item = new QTableWidgetItem;
    item->setData(Qt::DisplayRole, qlonglong(size));
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

} // namespace

QString TDiskContentsDialog::freeText(const DiskListing& listing)
{
    const QLocale locale;
    if (listing.freeBytes < 0)
        return {};
    const QString bytes = locale.toString(listing.freeBytes) + QStringLiteral(" bytes");
    if (listing.freeGranules < 0)
        return bytes;
    return (listing.freeGranules == 1 ? QStringLiteral("1 granule")
                                      : QStringLiteral("%1 granules").arg(listing.freeGranules)) +
           QStringLiteral(" (") + bytes + u')';
}

TDiskContentsDialog::TDiskContentsDialog(const QString& path, const ImageContents& contents,
                                         QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("DiskContentsDialog"));
    setWindowTitle(QStringLiteral("Contents of ") + QFileInfo(path).fileName());
    const DiskListing& listing = contents.listing;

    auto* form = new QFormLayout;
    auto addFact = [&](const QString& name, const QString& value) {
        if (value.isEmpty())
            return;
        auto* label = new QLabel(value);
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(name, label);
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

    table_ = new QTableWidget(int(listing.files.size()), 3, this);
    table_->setObjectName(QStringLiteral("FilesTable"));
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Size")});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    for (int row = 0; row < listing.files.size(); ++row) {
        const DiskFile& f = listing.files[row];
        table_->setItem(row, 0, new QTableWidgetItem(f.name));
        table_->setItem(
            row, 1, new QTableWidgetItem(f.ascii ? f.type + QStringLiteral(", ASCII") : f.type));
        table_->setItem(row, 2, sizeItem(f.size));
    }
    table_->setSortingEnabled(true);
    table_->sortByColumn(0, Qt::AscendingOrder);
    table_->resizeColumnsToContents();
    table_->setAccessibleName(QStringLiteral("Files on the disk"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(table_);
    layout->addWidget(buttons);
    resize(420, 360);
}

} // namespace halvex
