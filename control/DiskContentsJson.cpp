/*
 * Builds the JSON for a disk's contents from an ImageContents, with contentsJson calling fileJson
 * once per file in listing order; some absent values come out as null and one leaves its key out.
 */
#include "control/DiskContentsJson.h"

#include <QJsonArray>

namespace halvex {

namespace {
// A default QJsonValue is JSON null, so "problem", "header" and "refusal" keep their keys when
// their text is empty.
QJsonValue textOrNull(const QString& text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}
} // namespace

QJsonObject fileJson(const DiskFile& f)
{
    return QJsonObject{{QStringLiteral("name"), f.name},
                       {QStringLiteral("type"), f.type},
                       {QStringLiteral("size"), double(f.size)},
                       {QStringLiteral("directory"), f.directory},
                       {QStringLiteral("ascii"), f.ascii}};
}

QJsonObject contentsJson(const ImageContents& contents)
{
    const DiskListing& l = contents.listing;
    QJsonArray files;
    for (const DiskFile& f : l.files)
        files << fileJson(f);
    QJsonObject out{
        {QStringLiteral("format"), formatKey(l.format)},
        {QStringLiteral("label"), l.label},
        {QStringLiteral("damaged"), l.damaged},
        {QStringLiteral("problem"), textOrNull(l.problem)},
        {QStringLiteral("free"), l.freeBytes < 0 ? QJsonValue() : QJsonValue(double(l.freeBytes))},
        {QStringLiteral("sectors"), double(l.sectors)},
        {QStringLiteral("header"), textOrNull(contents.header.description())},
        {QStringLiteral("refusal"), textOrNull(contents.header.refusal)},
        {QStringLiteral("files"), files}};
    // A negative count leaves the key out, where "free" gives null; 0 is a real count and is kept.
    if (l.freeGranules >= 0)
        out.insert(QStringLiteral("freeGranules"), l.freeGranules);
    return out;
}

} // namespace halvex
