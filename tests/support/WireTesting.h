#pragma once

#include "Fakes.h"

#include "protocol/Opcodes.h"

#include <QByteArray>
#include <QDate>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

// The requests and replies that the server tests send over a real descriptor (a pty or a
// socket), and non-blocking writes and reads that wait with poll, with no event loop.
namespace halvex::test {

constexpr int kSectors = 16;

inline uint8_t sectorByte(uint32_t lsn, int i)
{
    return uint8_t(lsn * 31 + i * 7);
}

// Sector lsn of the 16-sector test image.
inline QByteArray sector(uint32_t lsn)
{
    QByteArray bytes(kSectorBytes, '\0');
    for (int i = 0; i < kSectorBytes; ++i)
        bytes[i] = char(sectorByte(lsn, i));
    return bytes;
}

inline QByteArray testImage()
{
    QByteArray disk;
    for (uint32_t lsn = 0; lsn < kSectors; ++lsn)
        disk += sector(lsn);
    return disk;
}

inline QByteArray readRequest(int drive, uint32_t lsn)
{
    return bytes({OP_READ, drive, int(lsn >> 16) & 0xFF, int(lsn >> 8) & 0xFF, int(lsn) & 0xFF});
}

inline QByteArray checksumBytes(const QByteArray& data)
{
    uint32_t sum = 0;
    for (char c : data)
        sum += uint8_t(c);
    return bytes({int(sum >> 8), int(sum & 0xFF)});
}

// Status, the sector and its checksum: a served read.
inline QByteArray readReply(const QByteArray& data)
{
    return bytes({ERR_NONE}) + data + checksumBytes(data);
}

// Whether b is the year byte of a time reply (years since 1900) for a year read between
// yearBefore, taken before the request, and now: a request across New Year may get either.
inline bool isYearByteSince(uint8_t b, int yearBefore)
{
    const auto yearByte = [](int year) { return uint8_t((year - 1900) & 0xFF); };
    return b == yearByte(yearBefore) || b == yearByte(QDate::currentDate().year());
}

// Writes every byte to a non-blocking descriptor, waiting with poll; no event loop runs.
inline bool writeExactly(int fd, const QByteArray& data, int timeoutMs = 20000)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
    }
    return true;
}

// Reads exactly size bytes, or what came before the time ran out or the peer closed.
inline QByteArray readExactly(int fd, qsizetype size, int timeoutMs = 20000)
{
    QByteArray got;
    char buffer[65536];
    while (got.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            break;
        const ssize_t n =
            ::read(fd, buffer, size_t(std::min<qsizetype>(sizeof buffer, size - got.size())));
        if (n > 0)
            got.append(buffer, n);
        else if (n == 0 || errno != EAGAIN)
            break;
    }
    return got;
}

} // namespace halvex::test
