#pragma once

// Disks with files on them, for the tests of reading files out and writing them in through
// the control API, halvex ctl and the window: a Disk BASIC disk with a tokenized BASIC
// program, a machine-language file over two granules and an ASCII data file; an OS-9 disk
// with a file in a subdirectory.

#include "DiskFixtures.h"

#include <QByteArray>
#include <QList>

namespace halvex::test {

// 10 PRINT "HELLO" / 20 END, tokenized as SAVE writes it: 0xFF, the length, then the lines
// with their link addresses from 0x2601.
inline QByteArray tokenizedHello()
{
    const QByteArray program = QByteArray::fromHex("260f000a87") + " \"HELLO\"" +
                               QByteArray::fromHex("00"
                                                   "2615"
                                                   "0014"
                                                   "8a"
                                                   "00"
                                                   "0000");
    return QByteArray::fromHex("ff") + char(program.size() >> 8) + char(program.size()) + program;
}
inline constexpr const char* kHelloListing = "10 PRINT \"HELLO\"\n20 END\n";

// The bytes of a machine-language file of n bytes.
inline QByteArray machineCode(int n)
{
    QByteArray code(n, '\0');
    for (int i = 0; i < n; ++i)
        code[i] = char(i * 7 + 3);
    return code;
}
inline const QByteArray kNotes = "LINE ONE\rLINE TWO\r";

// Puts bytes into the granules and an entry for them into slot.
inline void putDecbFile(DecbDisk& disk, int slot, const char* name, const char* ext, int type,
                        bool ascii, const QList<int>& granules, const QByteArray& bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const int g = granules[int(i / decb::kGranuleBytes)];
        disk.bytes[qsizetype(decb::granuleLsn(g)) * kSectorBytes + i % decb::kGranuleBytes] =
            bytes[i];
    }
    const qsizetype inLast = bytes.size() - (granules.size() - 1) * decb::kGranuleBytes;
    const int sectors = int((inLast + kSectorBytes - 1) / kSectorBytes);
    disk.entry(slot, name, ext, type, ascii, granules.first(),
               int(inLast - (sectors - 1) * kSectorBytes));
    disk.chain(granules, sectors);
}

// HELLO.BAS (tokenized), GAME.BIN (2,400 bytes in granules 1 and 2), NOTES.TXT (data, ASCII).
inline DecbDisk decbWithFiles()
{
    DecbDisk disk;
    putDecbFile(disk, 0, "HELLO", "BAS", 0, false, {0}, tokenizedHello());
    putDecbFile(disk, 1, "GAME", "BIN", 2, false, {1, 2}, machineCode(2400));
    putDecbFile(disk, 2, "NOTES", "TXT", 1, true, {3}, kNotes);
    return disk;
}

// The bytes of CMDS/dir on os9WithFiles(): 300 of them over two sectors.
inline QByteArray os9Command()
{
    QByteArray bytes(300, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(0x87 ^ i);
    return bytes;
}

// An OS-9 disk: the root holds CMDS (a directory with "dir" in it) and README.
inline Os9Disk os9WithFiles()
{
    Os9Disk disk("FILES");
    // CMDS: descriptor at LSN 4, its entries at LSN 5.
    disk.descriptor(4, true, 3 * os9::kEntryBytes, {{5, 1}});
    const auto entry = [&disk](uint32_t lsn, int index, const char* name, uint32_t fd) {
        disk.name(lsn, index * os9::kEntryBytes, name);
        disk.put24(lsn, index * os9::kEntryBytes + os9::kEntryDescriptor, fd);
    };
    entry(5, 0, "..", 2);
    entry(5, 1, ".", 4);
    entry(5, 2, "dir", 6);
    // dir: descriptor at LSN 6, bytes at LSN 7 and 8.
    disk.descriptor(6, false, 300, {{7, 2}});
    const QByteArray command = os9Command();
    std::memcpy(disk.bytes.data() + 7 * kSectorBytes, command.constData(), size_t(command.size()));
    // README: descriptor at LSN 9, bytes at LSN 10.
    disk.descriptor(9, false, 10, {{10, 1}});
    std::memcpy(disk.bytes.data() + 10 * kSectorBytes, "Read me.\r\r", 10);
    disk.dirEntry("CMDS", 4);
    disk.dirEntry("README", 9);
    return disk;
}

} // namespace halvex::test
