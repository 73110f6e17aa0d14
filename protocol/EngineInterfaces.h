#pragma once

#include <QDateTime>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

// The small interfaces through which the protocol engine reaches the rest of the
// program. The window implements them with widgets, the tests with plain fakes.
namespace halvex {

// Raised by a port write that cannot be queued; it ends the handler at that write.
class PortWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The serial port as the handlers see it during one bytes-available notification.
class BytePort {
public:
    virtual ~BytePort() = default;
    // The next received byte that has not been read yet.
    virtual uint8_t readByte() = 0;
    virtual void writeByte(uint8_t b) = 0;
    virtual void writeBlock(const uint8_t* data, std::size_t count) = 0;
    virtual void writeString(const QByteArray& bytes) = 0;
    // The reply written so far is complete: it may leave before the handler returns.
    virtual void flush() {}
};

// Local date and time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    // The same instant as milliseconds since the epoch; cheaper where the clock allows.
    virtual qint64 msecsSinceEpoch() const { return now().toMSecsSinceEpoch(); }
};

// The facts of one served sector request as the log shows them:
// "<stamp>OP_READ[0] LSN[12] Checksum[32640] Error[0]".
struct SectorLogLine {
    QString stamp;  // "yyyy-mm-dd hh:nn:ss ", shared with the engine's, not copied
    QString opCode; // "OP_READ", "OP_WRITE", ...
    uint32_t drive = 0;
    uint32_t lsn = 0;
    uint32_t checksum = 0;
    uint8_t error = 0;

    QString text() const;
};

// The activity log: the engine appends whole lines while logging is on.
class ActivityLog {
public:
    virtual ~ActivityLog() = default;
    virtual bool isLoggingOn() const = 0;
    virtual void appendLine(const QString& line) = 0;
    // A sector request's line. A log that shows it elsewhere than where the CoCo is
    // served keeps the facts and writes the text there (see Server).
    virtual void appendSectorLine(const SectorLogLine& line) { appendLine(line.text()); }
};

// One virtual drive as the sector handlers use it. Results: 0 done, 1 not done. A buffer
// that cannot hold a whole sector of the drive is not done, and nothing is touched.
class DriveAccess {
public:
    virtual ~DriveAccess() = default;
    virtual int ReadSector(uint32_t lsn, std::span<uint8_t> buffer) = 0;
    virtual int WriteSector(uint32_t lsn, std::span<const uint8_t> buffer) = 0;
    virtual void EjectDisk() = 0;
};

// The printer as the print handlers use it.
class PrinterSink {
public:
    virtual ~PrinterSink() = default;
    virtual void AddChar(uint8_t c) = 0;
    virtual void Flush() = 0;
};

// The host's clock.
class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 msecsSinceEpoch() const override { return QDateTime::currentMSecsSinceEpoch(); }
};

} // namespace halvex
