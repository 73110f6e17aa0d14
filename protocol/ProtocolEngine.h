#pragma once

#include "protocol/EngineInterfaces.h"
#include "protocol/Opcodes.h"
#include "protocol/Statistics.h"

#include <array>
#include <cstdint>
#include <functional>

namespace halvex {

// The receive side of the link: turns the bytes of each bytes-available notification
// into requests, serves them from the drives, the printer and the clock, replies on
// the port, and keeps the statistics and the activity log. One thread, no widgets.
class ProtocolEngine final {
public:
    // A receive handler takes the bytes it may read and returns how many it left unread.
    using TReceiveHandler = uint16_t (ProtocolEngine::*)(BytePort& port, uint16_t count);

    ProtocolEngine(Statistics& statistics, ActivityLog& log, const Clock& clock);

    void setDrive(int n, DriveAccess* drive) { Drives[n] = drive; }
    void setPrinter(PrinterSink* printer) { printer_ = printer; }
    // Where port write failures are reported (the program's error box); called after
    // the failing handler has been ended, while the notification goes on.
    void setErrorReporter(std::function<void(const QString&)> report)
    {
        report_ = std::move(report);
    }

    // One bytes-available notification with count unread bytes waiting in port.
    // Every byte is read before it returns: bytes that a handler leaves unread go at
    // once to whichever handler is installed after it.
    void TriggerAvail(BytePort& port, uint16_t count);

    // Sum of the 256 bytes of a sector, 0..65280.
    static uint32_t SectorChecksum(const uint8_t* sector);

    // The current log line with its time stamp in front ("yyyy-mm-dd hh:nn:ss text").
    void AddLogLine(const QString& text);
    void ResetButtonClick() { stats_.reset(); }
    // The link's peer went: a request half received is dropped, the next byte is an opcode.
    void ResetReceiveState();

    // Receive state, visible for inspection.
    bool isIdle() const { return ReceiveHandler == &ProtocolEngine::DispatchOpCodes; }
    int rxCount() const { return RxCount; }
    int readExPhase() const { return ReadExPhase; }

    // Handlers.
    uint16_t DispatchOpCodes(BytePort& port, uint16_t count);
    uint16_t DoRead(BytePort& port, uint16_t count);
    uint16_t DoReRead(BytePort& port, uint16_t count);
    uint16_t DoReadEx(BytePort& port, uint16_t count);
    uint16_t DoReReadEx(BytePort& port, uint16_t count);
    uint16_t DoWrite(BytePort& port, uint16_t count);
    uint16_t DoReWrite(BytePort& port, uint16_t count);
    uint16_t DoGetStat(BytePort& port, uint16_t count);
    uint16_t DoSetStat(BytePort& port, uint16_t count);
    uint16_t DoPrint(BytePort& port, uint16_t count);
    uint16_t DoTime(BytePort& port, uint16_t count);
    uint16_t DoInit(BytePort& port, uint16_t count);
    uint16_t DoTerm(BytePort& port, uint16_t count);
    uint16_t DoReset(BytePort& port, uint16_t count);
    uint16_t DoPrintFlush(BytePort& port, uint16_t count);

private:
    static constexpr int kWriteRequestBytes = 262;

    uint8_t readByte(BytePort& port);
    // Appends request bytes until n are collected; true when the request is complete.
    bool collect(BytePort& port, uint16_t& count, int n);
    void finishRequest();
    uint32_t requestLsn() const;
    DriveAccess* drive(unsigned n) const { return n < kDriveCount ? Drives[n] : nullptr; }
    void setOpCode(const QString& text);
    // Last LSN, Last OpCode and the counter of a served sector request, then its log line.
    void recordSector(uint32_t lsn, const QString& opCode, Statistics::Field counter,
                      unsigned drive, uint32_t checksum, uint8_t error);
    void logStatus(unsigned drive, Statistics::Field codeField);
    void logOpCode();

    Statistics& stats_;
    ActivityLog& log_;
    const Clock& clock_;
    PrinterSink* printer_ = nullptr;
    std::function<void(const QString&)> report_;
    std::array<DriveAccess*, kDriveCount> Drives{};
    QChar timeSeparator_ = QLatin1Char(':');
    const QString& timeStamp();
    QString stamp_;
    qint64 stampSecond_ = 0;

    TReceiveHandler ReceiveHandler = &ProtocolEngine::DispatchOpCodes;
    // The current request's bytes; its length is RxCount.
    std::array<uint8_t, kWriteRequestBytes> RxBuffer{};
    int RxCount = 0;
    uint8_t RetryFlag = 0;

    int ReadExPhase = 0;
    int ReadExDrive = 0;
    uint32_t ReadExLSN = 0;
    uint8_t ReadExError = 0;
    uint32_t ReadExChecksum = 0;
    int ReadExClientChecksum = 0;

    // Bytes read so far in the current notification.
    uint32_t consumed_ = 0;
};

} // namespace halvex
