#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace halvex {

// The kind of a Disk BASIC file: the directory's type byte and ASCII flag.
struct DecbKind {
    uint8_t type = 0; // 0 BASIC, 1 data, 2 machine language, 3 text
    bool ascii = false;
};

// The kind a file gets when none is asked for, from its extension and content:
//   .BAS  tokenized (0xFF, 2-byte length) -> BASIC binary; otherwise BASIC ASCII
//   .BIN  -> machine language binary
//   .TXT, .DAT -> data ASCII
//   anything else: text (printable ASCII, tab, CR, LF only) -> data ASCII; else machine
//   language binary.
DecbKind defaultKind(const QString& name, const QByteArray& bytes);

// Disk BASIC's 8.3 rules: upper-cased, 1-8 name characters, 0-3 extension characters, at
// most one '.', and only printable ASCII other than space, '"', ':' and '/' (Disk BASIC
// reads ':' as a drive number and '/' as the extension's separator; a space cannot be told
// from padding). Returns why a name is refused ("" when fine) and the normalized
// "NAME.EXT" ("NAME" without an extension) in normalized.
QString checkDecbName(const QString& name, QString* normalized);

struct EditResult {
    enum Kind { Ok, BadName, NotFound, Exists, NoRoom, Damaged, ReadOnly };
    Kind kind = Ok;
    QString text; // for people; NoRoom names the free space
    bool ok() const { return kind == Ok; }
};

// Files into and out of a Disk BASIC disk held in memory (the image's sectors, after any
// header). Only the first 68 granules exist to Disk BASIC, whatever the disk's size.
// Every edit checks all it can refuse for before it changes a byte.
class DiskBasicEditor {
public:
    // Refuses (Damaged, with the reader's reason or check()'s) a disk that is not sound,
    // and (ReadOnly) an OS-9 or unknown-format disk.
    static EditResult open(QByteArray sectors, std::optional<DiskBasicEditor>* editor);

    // Writes a file under name (checkDecbName's rules); a file of that name is replaced
    // only when replace is set. Refused when the granules or a directory entry run out.
    EditResult add(const QString& name, const QByteArray& bytes, DecbKind kind, bool replace);
    // Kills the file: its entry's first byte becomes 0 and its granules free.
    EditResult remove(const QString& name);
    // Gives the file a new name (checkDecbName's rules); Exists when another file has it.
    EditResult rename(const QString& from, const QString& to);
    // Whether the disk is sound: the reader lists it undamaged, every chain ends, no granule
    // is used twice and none is marked used that no file owns. Damaged with the reason if not.
    EditResult check() const;
    const QByteArray& sectors() const { return sectors_; }

private:
    explicit DiskBasicEditor(QByteArray sectors) : sectors_(std::move(sectors)) {}

    uint8_t* sector(uint32_t lsn);
    const uint8_t* sector(uint32_t lsn) const;
    uint8_t* entry(int slot);
    const uint8_t* entry(int slot) const;
    uint8_t* table();
    const uint8_t* table() const;
    // The slot of the live entry named name (compared without regard to case), or -1.
    int find(const QString& name) const;
    // The granules of the chain starting at first, in order (bounded by the 68 granules).
    QList<int> chain(int first) const;
    int freeGranules() const;

    QByteArray sectors_;
};

} // namespace halvex
