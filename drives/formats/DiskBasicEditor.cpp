/*
 * Edits the files of a Disk BASIC disk inside one byte array that holds the image's sectors.
 * open() settles the format, turns away what is unsound and hands over an editor; add(), remove()
 * and rename() then change the granule table, the directory entries and the granules' data in
 * place. The accessors for sectors, entries and the table do no bounds checks and lean on check()
 * having found the array large enough. An edit that is refused has not touched the sectors. Saving
 * the array is left to the caller.
 */
#include "drives/formats/DiskBasicEditor.h"

#include "drives/formats/BasicText.h"
#include "drives/formats/DiskBasic.h"
#include "drives/formats/DiskContents.h"

#include <array>
#include <cstring>

namespace halvex {

namespace {

// The order free granules are taken in, as the CoCo's DOS takes them: nearest the
// directory track first, working outward, the track below before the track above and the
// lower granule of a track first: track 16 (granules 32, 33), track 18 (34, 35), track 15
// (30, 31), track 19 (36, 37), ... track 0 (0, 1), track 34 (66, 67). Files land near the
// directory, so the head moves little between the table and the data.
constexpr std::array<int, decb::kGranules> allocationOrder()
{
    std::array<int, decb::kGranules> order{};
    int n = 0;
    // Every pass fills four places, so the 17 passes fill all 68. The directory track has no
    // granule numbers of its own, which is why the track above starts at 2 * 17 = 34, right after
    // 33. The last pass, d = 16, gives 0, 1, 66 and 67.
    for (int d = 0; d < decb::kDirectoryTrack; ++d) {
        const int below = 2 * (decb::kDirectoryTrack - 1 - d);
        const int above = 2 * (decb::kDirectoryTrack + d);
        order[size_t(n++)] = below;
        order[size_t(n++)] = below + 1;
        order[size_t(n++)] = above;
        order[size_t(n++)] = above + 1;
    }
    return order;
}
constexpr std::array<int, decb::kGranules> kAllocationOrder = allocationOrder();

// "4,608": the figures people read in refusals.
QString grouped(qint64 n)
{
    QString digits = QString::number(n);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, u',');
    return digits;
}

QString granulesText(int n)
{
    return n == 1 ? QStringLiteral("1 granule") : QStringLiteral("%1 granules").arg(n);
}

// A name split at its last '.' into the 8 and 3 bytes of a directory entry, space-padded
// and upper-cased; nullopt when it cannot be stored at all.
std::optional<std::array<uint8_t, decb::kNameBytes + decb::kExtBytes>>
paddedName(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString base = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1);
    if (base.size() > decb::kNameBytes || ext.size() > decb::kExtBytes)
        return std::nullopt;
    std::array<uint8_t, decb::kNameBytes + decb::kExtBytes> out{};
    out.fill(' ');
    // False for a character above 0xFF, which no directory byte can hold. Only a to z are folded,
    // the same folding find() applies to the stored bytes.
    auto put = [&out](const QString& part, int offset) {
        for (qsizetype i = 0; i < part.size(); ++i) {
            const char16_t c = part[i].unicode();
            if (c > 0xFF)
                return false;
            out[size_t(offset + i)] = uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        return true;
    };
    if (!put(base, 0) || !put(ext, decb::kNameBytes))
        return std::nullopt;
    return out;
}

bool looksLikeText(const QByteArray& bytes)
{
    for (const char ch : bytes) {
        const auto c = uint8_t(ch);
        if (!(c >= 0x20 && c < 0x7F) && c != '\t' && c != '\r' && c != '\n')
            return false;
    }
    return true;
}

EditResult result(EditResult::Kind kind, const QString& text)
{
    return EditResult{kind, text};
}

} // namespace

DecbKind defaultKind(const QString& name, const QByteArray& bytes)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toUpper();
    if (ext == u"BAS")
        return DecbKind{0, !isTokenizedBasic(bytes)};
    if (ext == u"BIN")
        return DecbKind{2, false};
    if (ext == u"TXT" || ext == u"DAT")
        return DecbKind{1, true};
    return looksLikeText(bytes) ? DecbKind{1, true} : DecbKind{2, false};
}

// Returns an empty string when the name is accepted, and normalized is written only then. The
// character scan runs before the length checks, so the name that gets upper-cased is pure ASCII
// and keeps its length.
QString checkDecbName(const QString& name, QString* normalized)
{
    if (name.isEmpty())
        return QStringLiteral("a file name cannot be empty");
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0 && name.indexOf(u'.', dot + 1) >= 0)
        return QStringLiteral("%1 has more than one '.'; Disk BASIC names are NAME.EXT").arg(name);
    const QString base = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1);
    for (const QChar ch : name) {
        const char16_t c = ch.unicode();
        if (c == u'.')
            continue;
        QString what;
        if (c < 0x20 || c == 0x7F)
            what = QStringLiteral("a control character (0x%1)").arg(int(c), 2, 16, QChar(u'0'));
        else if (c > 0x7F)
            what = QStringLiteral("'%1', which is not ASCII").arg(ch);
        else if (c == u' ')
            what = QStringLiteral("a space");
        else if (c == u':')
            what = QStringLiteral("':', which Disk BASIC reads as a drive number");
        else if (c == u'/')
            what = QStringLiteral("'/', which Disk BASIC reads as the extension's separator");
        else if (c == u'"')
            what = QStringLiteral("'\"', which ends a name in BASIC");
        if (!what.isEmpty())
            return QStringLiteral("%1 holds %2; Disk BASIC cannot take it in a name")
                .arg(name, what);
    }
    if (base.isEmpty())
        return QStringLiteral("%1 has no name before the '.'").arg(name);
    if (base.size() > decb::kNameBytes)
        return QStringLiteral("%1 is %2 characters long; a Disk BASIC name holds at most %3")
            .arg(base)
            .arg(base.size())
            .arg(decb::kNameBytes);
    if (ext.size() > decb::kExtBytes)
        return QStringLiteral(
                   "the extension %1 is %2 characters long; Disk BASIC allows at most %3")
            .arg(ext)
            .arg(ext.size())
            .arg(decb::kExtBytes);
    // A trailing dot goes with the empty extension: "hello." becomes HELLO, "hello.bas" becomes
    // HELLO.BAS. A caller that only wants the verdict may pass null.
    if (normalized)
        *normalized = ext.isEmpty() ? base.toUpper() : base.toUpper() + u'.' + ext.toUpper();
    return QString();
}

EditResult DiskBasicEditor::open(QByteArray sectors, std::optional<DiskBasicEditor>* editor)
{
    editor->reset();
    const qint64 count = sectors.size() / kSectorBytes;
    const SectorReader read = [&sectors](uint32_t lsn, uint8_t* out) {
        const qint64 at = qint64(lsn) * kSectorBytes;
        if (at + kSectorBytes > sectors.size())
            return false;
        std::memcpy(out, sectors.constData() + at, kSectorBytes);
        return true;
    };
    const DiskListing listing = listDisk(read, count);
    if (listing.format == DiskFormat::Os9)
        return result(EditResult::ReadOnly,
                      QStringLiteral("OS-9 disks are read-only here: files can be read out of "
                                     "them but not written"));
    if (listing.format != DiskFormat::DiskBasic)
        return result(EditResult::ReadOnly, QStringLiteral("this is not a Disk BASIC disk"));
    if (listing.damaged)
        return result(EditResult::Damaged, listing.problem);
    // The reader above refers to sectors, so it must not be called once the bytes have moved into
    // the editor; check() builds its own over the member.
    DiskBasicEditor opened(std::move(sectors));
    const EditResult sound = opened.check();
    if (!sound.ok())
        return sound;
    editor->emplace(std::move(opened));
    return EditResult{};
}

// Does not check lsn against the array's size. The non-const data() detaches the array when it is
// shared, so a copy taken through sectors() does not see later writes.
uint8_t* DiskBasicEditor::sector(uint32_t lsn)
{
    return reinterpret_cast<uint8_t*>(sectors_.data()) + qsizetype(lsn) * kSectorBytes;
}

const uint8_t* DiskBasicEditor::sector(uint32_t lsn) const
{
    return reinterpret_cast<const uint8_t*>(sectors_.constData()) + qsizetype(lsn) * kSectorBytes;
}

uint8_t* DiskBasicEditor::entry(int slot)
{
    // With eight 32-byte entries to a sector, slot 10 is in the second directory sector, 2 * 32 =
    // 64 bytes in.
    return sector(decb::kFirstDirectoryLsn + uint32_t(slot / decb::kEntriesPerSector)) +
           (slot % decb::kEntriesPerSector) * decb::kEntryBytes;
}

const uint8_t* DiskBasicEditor::entry(int slot) const
{
    return sector(decb::kFirstDirectoryLsn + uint32_t(slot / decb::kEntriesPerSector)) +
           (slot % decb::kEntriesPerSector) * decb::kEntryBytes;
}

uint8_t* DiskBasicEditor::table()
{
    // Byte g describes granule g: a value below 68 is the next granule of the chain, kLast plus a
    // sector count ends the chain, and kFree marks the granule unused.
    return sector(decb::kGranuleTableLsn);
}

const uint8_t* DiskBasicEditor::table() const
{
    return sector(decb::kGranuleTableLsn);
}

int DiskBasicEditor::find(const QString& name) const
{
    const auto wanted = paddedName(name);
    if (!wanted || name.isEmpty())
        return -1;
    for (int slot = 0; slot < decb::kDirectoryEntries; ++slot) {
        const uint8_t* e = entry(slot);
        // The end mark closes the directory: slots past it may hold old bytes that look like
        // entries, and they are not compared.
        if (e[0] == decb::kEndMark)
            return -1;
        if (e[0] == decb::kKilled)
            continue;
        bool same = true;
        for (size_t i = 0; i < wanted->size() && same; ++i) {
            const uint8_t c = e[i] >= 'a' && e[i] <= 'z' ? uint8_t(e[i] - 'a' + 'A') : e[i];
            same = c == (*wanted)[i];
        }
        if (same)
            return slot;
    }
    return -1;
}

QList<int> DiskBasicEditor::chain(int first) const
{
    QList<int> out;
    int g = first;
    // The length bound stops a table that loops back on itself, and a first granule of 68 or more
    // gives an empty list. With 33 in byte 32 and an end value in byte 33, chain(32) is 32, 33.
    while (g < decb::kGranules && out.size() < decb::kGranules) {
        out << g;
        const uint8_t next = table()[g];
        if (next >= decb::kGranules)
            break;
        g = next;
    }
    return out;
}

int DiskBasicEditor::freeGranules() const
{
    int n = 0;
    for (int g = 0; g < decb::kGranules; ++g)
        n += table()[g] == decb::kFree ? 1 : 0;
    return n;
}

// Works in two halves: first the refusals (name, existing file, space, directory slot), then the
// writes, in the order old chain freed, data, new chain, entry. A replaced file takes its type and
// flag from kind, not from its old entry.
EditResult DiskBasicEditor::add(const QString& name, const QByteArray& bytes, DecbKind kind,
                                bool replace)
{
    QString normalized;
    const QString bad = checkDecbName(name, &normalized);
    if (!bad.isEmpty())
        return result(EditResult::BadName, bad);
    const int existing = find(normalized);
    if (existing >= 0 && !replace)
        return result(EditResult::Exists,
                      QStringLiteral("there is already a file %1 on this disk").arg(normalized));

    // An empty file still takes a granule, marked as using none of its sectors.
    const qint64 size = bytes.size();
    // Rounds up: 2304 bytes need one granule, 2305 need two.
    const int needed = size == 0 ? 1 : int((size + decb::kGranuleBytes - 1) / decb::kGranuleBytes);
    const QList<int> old =
        existing >= 0 ? chain(entry(existing)[decb::kEntryFirstGranule]) : QList<int>();
    // The granules of the file being replaced count as free, since they are released before new
    // ones are picked: on a full disk, a file of three granules can give way to one of up to
    // three.
    const int free = freeGranules() + int(old.size());
    if (needed > free)
        return result(EditResult::NoRoom, QStringLiteral("%1 needs %2, %3 free (%4 bytes)")
                                              .arg(normalized, granulesText(needed))
                                              .arg(free)
                                              .arg(grouped(free * decb::kGranuleBytes)));
    // The first killed entry or the end of the directory, as the DOS takes them. On a sound
    // disk one is always free (every file holds a granule, and there are 68 granules for 72
    // entries); the refusal below guards the directory's bound all the same.
    int slot = existing;
    for (int s = 0; slot < 0 && s < decb::kDirectoryEntries; ++s)
        if (entry(s)[0] == decb::kKilled || entry(s)[0] == decb::kEndMark)
            slot = s;
    if (slot < 0)
        return result(
            EditResult::NoRoom,
            QStringLiteral("the directory is full (%1 files)").arg(decb::kDirectoryEntries));

    // Nothing can fail from here on.
    for (const int g : old)
        table()[g] = decb::kFree;
    // Picked after the old chain is released, so the new file may reuse its granules. The space
    // check guarantees that the list reaches needed, which is at least 1, so first() and last()
    // below are valid.
    QList<int> granules;
    for (const int g : kAllocationOrder) {
        if (granules.size() == needed)
            break;
        if (table()[g] == decb::kFree)
            granules << g;
    }
    qint64 written = 0;
    for (const int g : granules) {
        const qint64 n = std::min<qint64>(decb::kGranuleBytes, size - written);
        uint8_t* data = sector(decb::granuleLsn(g));
        std::memcpy(data, bytes.constData() + written, size_t(n));
        // The rest of the last sector written is zero; the sectors after it keep what they held.
        const qint64 tail = (kSectorBytes - n % kSectorBytes) % kSectorBytes;
        std::memset(data + n, 0, size_t(tail));
        written += n;
    }
    // The last granule: the sectors it uses (1..9, 0 for an empty file) and the bytes used
    // in the last of them (1..256, 0 for an empty file), as the reader counts the size.
    const qint64 inLast = size - (granules.size() - 1) * decb::kGranuleBytes;
    const int lastSectors = int((inLast + kSectorBytes - 1) / kSectorBytes);
    // Without the special case an empty file, whose lastSectors is 0, would come out as 256 bytes.
    const int lastBytes = size == 0 ? 0 : int(inLast - (lastSectors - 1) * kSectorBytes);
    for (qsizetype i = 0; i + 1 < granules.size(); ++i)
        table()[granules[i]] = uint8_t(granules[i + 1]);
    table()[granules.last()] = uint8_t(decb::kLast + lastSectors);

    uint8_t* e = entry(slot);
    // Must be read before the entry is cleared and the name takes over its first byte.
    const bool wasEnd = e[0] == decb::kEndMark;
    const auto padded = *paddedName(normalized);
    std::memset(e, 0, decb::kEntryBytes);
    std::memcpy(e, padded.data(), padded.size());
    e[decb::kEntryType] = kind.type;
    e[decb::kEntryAscii] = kind.ascii ? 0xFF : 0x00;
    e[decb::kEntryFirstGranule] = uint8_t(granules.first());
    // High byte first: 136 is stored as 00 88, a full sector of 256 as 01 00.
    e[decb::kEntryLastBytes] = uint8_t(lastBytes >> 8);
    e[decb::kEntryLastBytes + 1] = uint8_t(lastBytes);
    // The entry took the end mark's place: the mark moves down one, so whatever lay past
    // it stays past it.
    if (wasEnd && slot + 1 < decb::kDirectoryEntries)
        entry(slot + 1)[0] = decb::kEndMark;

    return result(EditResult::Ok, QStringLiteral("%1: %2 bytes in %3, %4 free")
                                      .arg(normalized, grouped(size), granulesText(needed))
                                      .arg(granulesText(freeGranules())));
}

EditResult DiskBasicEditor::remove(const QString& name)
{
    // The name is not put through checkDecbName, so a file whose stored name breaks those rules
    // can still be deleted.
    const int slot = find(name);
    if (slot < 0)
        return result(EditResult::NotFound,
                      QStringLiteral("there is no file %1 on this disk").arg(name));
    uint8_t* e = entry(slot);
    // chain() returns a finished list, so marking a granule free does not lose the link to the one
    // after it.
    for (const int g : chain(e[decb::kEntryFirstGranule]))
        table()[g] = decb::kFree;
    // Only this byte of the entry changes, and the data stays in its granules until they are used
    // again. add() may take the slot from now on.
    e[0] = decb::kKilled;
    return result(EditResult::Ok, QStringLiteral("%1 deleted").arg(name.toUpper()));
}

EditResult DiskBasicEditor::rename(const QString& from, const QString& to)
{
    QString normalized;
    const QString bad = checkDecbName(to, &normalized);
    if (!bad.isEmpty())
        return result(EditResult::BadName, bad);
    const int slot = find(from);
    if (slot < 0)
        return result(EditResult::NotFound,
                      QStringLiteral("there is no file %1 on this disk").arg(from));
    const int taken = find(normalized);
    // Finding the file itself is no clash: it happens when the new name equals the old one apart
    // from case.
    if (taken >= 0 && taken != slot)
        return result(EditResult::Exists,
                      QStringLiteral("there is already a file %1 on this disk").arg(normalized));
    const auto padded = *paddedName(normalized);
    // Just the name and extension bytes are replaced; type, flag, first granule and byte count
    // stay, so the table needs no change.
    std::memcpy(entry(slot), padded.data(), padded.size());
    return result(EditResult::Ok,
                  QStringLiteral("%1 renamed to %2").arg(from.toUpper(), normalized));
}

// Changes nothing. Serves open() before any edit, and a caller that wants the disk proved again
// after its edits.
EditResult DiskBasicEditor::check() const
{
    // Has to come first: entry() and table() below read at fixed places without asking whether the
    // array reaches that far.
    if (sectors_.size() < decb::kDiskBytes)
        return result(EditResult::Damaged,
                      QStringLiteral("the image holds %1 sectors, fewer than the %2 of a Disk "
                                     "BASIC disk")
                          .arg(sectors_.size() / kSectorBytes)
                          .arg(decb::kDiskSectors));
    const SectorReader read = [this](uint32_t lsn, uint8_t* out) {
        if (qint64(lsn) * kSectorBytes + kSectorBytes > sectors_.size())
            return false;
        std::memcpy(out, sector(lsn), kSectorBytes);
        return true;
    };
    const DiskListing listing = readDiskBasic(read, sectors_.size() / kSectorBytes);
    if (listing.damaged)
        return result(EditResult::Damaged, listing.problem);

    // The reader has seen every chain end without reaching a granule twice; what it does not
    // look for is a granule marked used that no chain reaches.
    std::array<bool, decb::kGranules> owned{};
    for (int slot = 0; slot < decb::kDirectoryEntries; ++slot) {
        const uint8_t* e = entry(slot);
        if (e[0] == decb::kEndMark)
            break;
        if (e[0] == decb::kKilled)
            continue;
        for (const int g : chain(e[decb::kEntryFirstGranule]))
            owned[size_t(g)] = true;
    }
    // Such a granule would stay lost: freeGranules() does not count it, and no remove() would
    // release it.
    for (int g = 0; g < decb::kGranules; ++g)
        if (!owned[size_t(g)] && table()[g] != decb::kFree)
            return result(EditResult::Damaged,
                          QStringLiteral("granule %1 is marked used (0x%2) but no file owns it")
                              .arg(g)
                              .arg(table()[g], 2, 16, QChar(u'0')));
    return EditResult{};
}

} // namespace halvex
