/*
 * Serves the Color Computer's requests from a byte stream that may be cut at any point.
 * TriggerAvail hands the waiting bytes to ReceiveHandler, which is DispatchOpCodes between
 * requests and the open request's own handler while its bytes are still being collected in
 * RxBuffer. A handler returns how many bytes it left unread, and finishRequest gives control back
 * to the dispatcher. The sector handlers answer through the BytePort first and keep the statistics
 * and the activity log afterwards. The ReadEx members carry a two-part read from one call to the
 * next.
 */
#include "protocol/ProtocolEngine.h"

#include "protocol/StatCodes.h"

#include <QLocale>
#include <QRegularExpression>

namespace halvex {

namespace {

// The locale's time separator, taken from its short time format (":" for most).
QString timeSeparator()
{
    const QString format = QLocale().timeFormat(QLocale::ShortFormat);
    const qsizetype hour = format.indexOf(QRegularExpression(QStringLiteral("[hH]")));
    // Starting at the hour keeps a sign ahead of it from being taken. "HH.mm" gives ".", while "HH
    // 'h' mm" has only letters, spaces and quotes and falls back to ":". The result is never
    // empty, which at(0) in the constructor relies on.
    for (qsizetype i = hour < 0 ? 0 : hour; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (!c.isLetter() && !c.isSpace() && c != QLatin1Char('\''))
            return QString(c);
    }
    return QStringLiteral(":");
}

// The digits come out lowest first, so they are buffered and appended backwards: 120 is stored as
// 0, 2, 1. Ten places hold the largest uint32_t, 4294967295, and the do loop turns 0 into "0"
// instead of nothing.
void appendDecimal(QString& text, uint32_t value)
{
    QChar digits[10];
    int n = 0;
    do {
        digits[n++] = QChar(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        text.append(digits[--n]);
}

} // namespace

QString SectorLogLine::text() const
{
    QString line;
    // Enough for the longest line without growing: a 20-character stamp, "OP_REREADEX" and three
    // ten-digit numbers come to 91 characters.
    line.reserve(96);
    line.append(stamp).append(opCode).append(u'[');
    appendDecimal(line, drive);
    line.append(u"] LSN[");
    appendDecimal(line, lsn);
    line.append(u"] Checksum[");
    appendDecimal(line, checksum);
    line.append(u"] Error[");
    // The reply code appears in decimal: ERR_CHECKSUM, 0xF3, is shown as 243.
    appendDecimal(line, error);
    line.append(u']');
    return line;
}

ProtocolEngine::ProtocolEngine(Statistics& statistics, ActivityLog& log, const Clock& clock)
    : stats_(statistics), log_(log), clock_(clock)
{
    // Read once, so a later change of locale does not alter the stamps. It must be a single
    // character, because timeStamp() has one fixed place for it.
    timeSeparator_ = timeSeparator().at(0);
}

void ProtocolEngine::TriggerAvail(BytePort& port, uint16_t count)
{
    // Counts the bytes read during this notification. A handler ended by an exception returns no
    // remainder, so it is worked out from this: if the reply to an OP_READ fails with 10 bytes
    // waiting, 5 have been read and 5 are still served.
    consumed_ = 0;
    uint32_t left = count;
    while (left > 0) {
        const uint32_t before = left;
        try {
            left = (this->*ReceiveHandler)(port, static_cast<uint16_t>(left));
        } catch (const PortWriteError& e) {
            // The failed handler is over; the bytes it did not read are served as usual.
            left = count - consumed_;
            if (report_)
                report_(QString::fromUtf8(e.what()));
        }
        if (left >= before)
            break; // every handler reads at least one byte; never spin if one did not
    }
}

uint32_t ProtocolEngine::SectorChecksum(const uint8_t* sector)
{
    uint32_t sum = 0;
    // The sum cannot exceed 256 * 255 = 65280, so the two checksum bytes on the wire carry it
    // whole. A sector holding 0 to 255 once each gives 32640, sent as 0x7F, 0x80.
    for (int i = 0; i < kSectorBytes; ++i)
        sum += sector[i];
    return sum;
}

const QString& ProtocolEngine::timeStamp()
{
    // "yyyy-mm-dd hh:nn:ss ", made anew only when the second changes: every logged
    // request needs it, and a local date and time is costly to work out.
    const qint64 ms = clock_.msecsSinceEpoch();
    // Rounds down before the epoch too: -1 ms belongs to second -1, whereas plain division would
    // put it in second 0.
    const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    // The test for an empty stamp makes the first call build one even if its second happens to
    // equal the initial stampSecond_.
    if (second == stampSecond_ && !stamp_.isEmpty())
        return stamp_;
    stampSecond_ = second;
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(second * 1000);
    const QDate d = now.date();
    const QTime t = now.time();
    QChar stamp[20];
    // Fills a fixed field from its last digit leftwards with leading zeros: put(5, 7, 2) writes
    // "07" at places 5 and 6. Digits beyond the field's width are dropped.
    auto put = [&stamp](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            stamp[at + i] = QChar(u'0' + value % 10);
    };
    put(0, d.year(), 4);
    stamp[4] = stamp[7] = QLatin1Char('-');
    put(5, d.month(), 2);
    put(8, d.day(), 2);
    stamp[10] = QLatin1Char(' ');
    put(11, t.hour(), 2);
    stamp[13] = stamp[16] = timeSeparator_;
    put(14, t.minute(), 2);
    put(17, t.second(), 2);
    stamp[19] = QLatin1Char(' ');
    stamp_ = QString(stamp, 20);
    return stamp_;
}

void ProtocolEngine::AddLogLine(const QString& text)
{
    QString line;
    line.reserve(20 + text.size());
    line.append(timeStamp()).append(text);
    log_.appendLine(line);
}

uint8_t ProtocolEngine::readByte(BytePort& port)
{
    // Bytes must be read through here and not from the port directly, or TriggerAvail would
    // miscount what is left after a failed write.
    ++consumed_;
    return port.readByte();
}

bool ProtocolEngine::collect(BytePort& port, uint16_t& count, int n)
{
    // RxCount survives between calls, so a request split over several notifications resumes where
    // it stopped. Bytes beyond n stay unread for the next request; the result is false while some
    // are still missing.
    while (count != 0 && RxCount < n) {
        RxBuffer[RxCount++] = readByte(port);
        --count;
    }
    return RxCount == n;
}

void ProtocolEngine::finishRequest()
{
    // The bytes themselves stay in RxBuffer, and the handlers rely on that: they call this first
    // and pick the request apart afterwards, so a failing reply write finds the dispatcher already
    // restored.
    RxCount = 0; // also empties RxBuffer: its length is RxCount
    ReceiveHandler = &ProtocolEngine::DispatchOpCodes;
}

void ProtocolEngine::ResetReceiveState()
{
    finishRequest();
    RetryFlag = 0;
    ReadExPhase = 0;
}

uint32_t ProtocolEngine::requestLsn() const
{
    // Byte 0 is the drive; the sector number follows as three bytes, highest first, so 0, 1, 2
    // means 258.
    return (uint32_t(RxBuffer[1]) << 16) | (uint32_t(RxBuffer[2]) << 8) | RxBuffer[3];
}

void ProtocolEngine::setOpCode(const QString& text)
{
    stats_.setText(Statistics::LastOpCode, text);
}

void ProtocolEngine::logOpCode()
{
    // Takes the name from the statistics, so setOpCode has to come first; the same holds for
    // logStatus, which also needs its code field set.
    if (log_.isLoggingOn())
        AddLogLine(stats_.text(Statistics::LastOpCode));
}

void ProtocolEngine::recordSector(uint32_t lsn, const QString& opCode, Statistics::Field counter,
                                  unsigned drive, uint32_t checksum, uint8_t error)
{
    // The statistics are kept whether or not logging is on, and the counter goes up for failed
    // requests as well.
    stats_.setNumber(Statistics::LastLSN, lsn);
    setOpCode(opCode);
    stats_.raiseCounter(counter);
    if (!log_.isLoggingOn())
        return;
    // The facts only: the log writes the text where it shows the line, which need not be
    // the thread that serves every sector.
    log_.appendSectorLine({timeStamp(), opCode, drive, lsn, checksum, error});
}

void ProtocolEngine::logStatus(unsigned drive, Statistics::Field codeField)
{
    if (!log_.isLoggingOn())
        return;
    AddLogLine(stats_.text(Statistics::LastOpCode) + QLatin1Char('[') + QString::number(drive) +
               QLatin1String("] Code[") + stats_.text(codeField) + QLatin1Char(']'));
}

// --- dispatcher ---------------------------------------------------------------------

uint16_t ProtocolEngine::DispatchOpCodes(BytePort& port, uint16_t count)
{
    while (count != 0) {
        --count;
        const uint8_t b = readByte(port);
        TReceiveHandler installed = nullptr;
        switch (b) {
        case OP_RESET:
        case OP_RESET2:
            count = DoReset(port, count);
            continue;
        case OP_TIME:
            count = DoTime(port, count);
            continue;
        case OP_PRINTFLUSH:
            count = DoPrintFlush(port, count);
            continue;
        case OP_INIT:
            count = DoInit(port, count);
            continue;
        case OP_TERM:
            count = DoTerm(port, count);
            continue;
        case OP_GETSTAT:
            installed = &ProtocolEngine::DoGetStat;
            break;
        case OP_PRINT:
            installed = &ProtocolEngine::DoPrint;
            break;
        case OP_READ:
            installed = &ProtocolEngine::DoRead;
            break;
        case OP_SETSTAT:
            installed = &ProtocolEngine::DoSetStat;
            break;
        case OP_WRITE:
            installed = &ProtocolEngine::DoWrite;
            break;
        case OP_REREAD:
            installed = &ProtocolEngine::DoReRead;
            break;
        case OP_REWRITE:
            installed = &ProtocolEngine::DoReWrite;
            break;
        case OP_READEX:
            installed = &ProtocolEngine::DoReadEx;
            break;
        case OP_REREADEX:
            installed = &ProtocolEngine::DoReReadEx;
            break;
        default:
            continue; // no handler: dropped without a trace
        }
        // Installed before the call, because a handler that gets its whole request resets
        // ReceiveHandler itself. Setting it afterwards would undo that and treat the next opcode
        // as request data.
        ReceiveHandler = installed;
        count = (this->*ReceiveHandler)(port, count);
        if (ReceiveHandler != &ProtocolEngine::DispatchOpCodes)
            return count; // still collecting: the caller hands it what is left
    }
    return 0;
}

// --- sector reads -------------------------------------------------------------------

uint16_t ProtocolEngine::DoReRead(BytePort& port, uint16_t count)
{
    // Set on each entry, since DoRead clears the flag whenever it returns. This handler stays
    // installed while bytes are missing, so the retry mark comes back with the next notification.
    RetryFlag = 1;
    return DoRead(port, count);
}

uint16_t ProtocolEngine::DoReReadEx(BytePort& port, uint16_t count)
{
    RetryFlag = 1;
    return DoReadEx(port, count);
}

uint16_t ProtocolEngine::DoRead(BytePort& port, uint16_t count)
{
    if (!collect(port, count, 4)) {
        RetryFlag = 0;
        return count;
    }
    finishRequest();
    const bool retry = RetryFlag;
    RetryFlag = 0; // also when a reply write fails below
    const unsigned driveNum = RxBuffer[0];
    const uint32_t lsn = requestLsn();

    // An impossible drive number gets the one error byte and is neither counted nor logged, unlike
    // in DoReadEx.
    if (driveNum >= kDriveCount) {
        port.writeByte(ERR_DRIVE);
        return count;
    }

    uint8_t SectorBuffer[kSectorBytes] = {};
    uint32_t checksum = 0;
    uint8_t error = ERR_READ;
    DriveAccess* d = drive(driveNum);
    if (d && d->ReadSector(lsn, SectorBuffer) == 0) {
        // A good reply is 259 bytes: the code, the sector, then the checksum with its high byte
        // first. A failed read, or a drive that is not there, sends the code alone.
        error = ERR_NONE;
        port.writeByte(error);
        port.writeBlock(SectorBuffer, kSectorBytes);
        checksum = SectorChecksum(SectorBuffer);
        const uint8_t sum[2] = {uint8_t(checksum >> 8), uint8_t(checksum)};
        port.writeBlock(sum, 2);
    } else {
        port.writeByte(error);
    }
    port.flush(); // the reply leaves before the statistics and the log are kept

    recordSector(lsn, retry ? QStringLiteral("OP_REREAD") : QStringLiteral("OP_READ"),
                 retry ? Statistics::ReadRetries : Statistics::SectorsRead, driveNum, checksum,
                 error);
    stats_.updatePercentage(Statistics::SectorsRead, Statistics::ReadRetries, Statistics::ReadsOK);
    return count;
}

uint16_t ProtocolEngine::DoReadEx(BytePort& port, uint16_t count)
{
    // This exchange has two halves: the request is answered with the sector alone, then the client
    // returns its own checksum and gets the result code. ReadExPhase tells which half the
    // collected bytes belong to.
    if (ReadExPhase == 0) {
        if (!collect(port, count, 4)) {
            RetryFlag = 0;
            return count;
        }
        ReadExPhase = 1;
        RxCount = 0; // the handler stays installed for the checksum phase
        RetryFlag = 0;
        ReadExDrive = RxBuffer[0];
        ReadExLSN = requestLsn();

        uint8_t SectorBuffer[kSectorBytes] = {};
        ReadExChecksum = 0;
        if (ReadExDrive >= kDriveCount) {
            ReadExError = ERR_DRIVE;
        } else {
            DriveAccess* d = drive(unsigned(ReadExDrive));
            if (d && d->ReadSector(ReadExLSN, SectorBuffer) == 0) {
                ReadExChecksum = SectorChecksum(SectorBuffer);
                ReadExError = ERR_NONE;
            } else {
                ReadExError = ERR_READ;
            }
        }
        // A full sector goes out even on an error, as zeros when the drive number is out of range;
        // the error itself waits in ReadExError for the second half.
        port.writeBlock(SectorBuffer, kSectorBytes);
        return count;
    }

    if (!collect(port, count, 2)) {
        RetryFlag = 0;
        return count;
    }
    ReadExClientChecksum = RxBuffer[0] * 256 + RxBuffer[1];
    ReadExPhase = 0;
    const bool retry = RetryFlag;
    finishRequest();
    RetryFlag = 0;

    // An earlier drive or read error is kept; the checksums are compared only when the sector was
    // read.
    if (ReadExError == ERR_NONE && ReadExChecksum != uint32_t(ReadExClientChecksum))
        ReadExError = ERR_CHECKSUM;
    port.writeByte(ReadExError);
    port.flush();

    recordSector(ReadExLSN, retry ? QStringLiteral("OP_REREADEX") : QStringLiteral("OP_READEX"),
                 retry ? Statistics::ReadRetries : Statistics::SectorsRead, unsigned(ReadExDrive),
                 ReadExChecksum, ReadExError);
    stats_.updatePercentage(Statistics::SectorsRead, Statistics::ReadRetries, Statistics::ReadsOK);
    return count;
}

// --- sector writes ------------------------------------------------------------------

uint16_t ProtocolEngine::DoReWrite(BytePort& port, uint16_t count)
{
    RetryFlag = 1;
    return DoWrite(port, count);
}

uint16_t ProtocolEngine::DoWrite(BytePort& port, uint16_t count)
{
    // The whole request is taken in before the drive number is checked, so the data of a refused
    // write is not mistaken for opcodes. Drive and sector number fill bytes 0 to 3, data 4 to 259,
    // checksum 260 and 261.
    if (!collect(port, count, kWriteRequestBytes)) {
        RetryFlag = 0;
        return count;
    }
    finishRequest();
    const bool retry = RetryFlag;
    RetryFlag = 0;
    const unsigned driveNum = RxBuffer[0];
    const uint32_t lsn = requestLsn();
    const uint8_t* data = RxBuffer.data() + 4;

    if (driveNum >= kDriveCount) {
        port.writeByte(ERR_DRIVE);
        return count;
    }

    // Counts the writes before this one: the percentage trails by one write.
    stats_.updatePercentage(Statistics::SectorsWritten, Statistics::WriteRetries,
                            Statistics::WritesOK);

    const uint32_t checksum = SectorChecksum(data);
    uint8_t error = ERR_CHECKSUM;
    // On a mismatch the drive is not touched and ERR_CHECKSUM is the answer.
    if (uint8_t(checksum >> 8) == RxBuffer[260] && uint8_t(checksum) == RxBuffer[261]) {
        DriveAccess* d = drive(driveNum);
        error = (d && d->WriteSector(lsn, {data, kSectorBytes}) == 0) ? ERR_NONE : ERR_WRITE;
    }
    port.writeByte(error);
    port.flush();

    recordSector(lsn, retry ? QStringLiteral("OP_REWRITE") : QStringLiteral("OP_WRITE"),
                 retry ? Statistics::WriteRetries : Statistics::SectorsWritten, driveNum, checksum,
                 error);
    return count;
}

// --- status and printer -------------------------------------------------------------

uint16_t ProtocolEngine::DoGetStat(BytePort& port, uint16_t count)
{
    // Nothing is sent back for a status request; it is only recorded. The drive number is shown as
    // received, without a range check.
    if (!collect(port, count, 2))
        return count;
    finishRequest();
    const unsigned driveNum = RxBuffer[0];
    setOpCode(QStringLiteral("OP_GETSTAT"));
    stats_.setText(Statistics::LastGetStat, StatCodeName(RxBuffer[1]));
    logStatus(driveNum, Statistics::LastGetStat);
    return count;
}

uint16_t ProtocolEngine::DoSetStat(BytePort& port, uint16_t count)
{
    if (!collect(port, count, 2))
        return count;
    finishRequest();
    const unsigned driveNum = RxBuffer[0];
    const uint8_t code = RxBuffer[1];
    setOpCode(QStringLiteral("OP_SETSTAT"));
    stats_.setText(Statistics::LastSetStat, StatCodeName(code));
    logStatus(driveNum, Statistics::LastSetStat);
    constexpr uint8_t kSS_SQD = 12; // the only code that ejects
    if (code == kSS_SQD) {
        // The number has not been checked against kDriveCount, so drive() is asked with whatever
        // byte arrived.
        if (DriveAccess* d = drive(driveNum))
            d->EjectDisk();
    }
    return count;
}

uint16_t ProtocolEngine::DoPrint(BytePort& port, uint16_t count)
{
    if (!collect(port, count, 1))
        return count;
    finishRequest();
    // Each print request carries one character; without a printer it is still consumed, which
    // keeps the stream in step.
    if (printer_)
        printer_->AddChar(RxBuffer[0]);
    return count;
}

uint16_t ProtocolEngine::DoPrintFlush(BytePort&, uint16_t count)
{
    setOpCode(QStringLiteral("OP_PRINTFLUSH"));
    logOpCode();
    if (printer_)
        printer_->Flush();
    return count;
}

// --- time, init, term, reset --------------------------------------------------------

uint16_t ProtocolEngine::DoTime(BytePort& port, uint16_t count)
{
    // Read once, so that all six bytes describe the same moment even at the turn of a minute or a
    // year.
    const QDateTime now = clock_.now();
    const QDate d = now.date();
    const QTime t = now.time();
    // The year is sent as an offset from 1900 in one byte: 2024 becomes 124, and 2156 would wrap
    // to 0.
    port.writeByte(uint8_t((d.year() - 1900) & 0xFF));
    port.writeByte(uint8_t(d.month()));
    port.writeByte(uint8_t(d.day()));
    port.writeByte(uint8_t(t.hour()));
    port.writeByte(uint8_t(t.minute()));
    port.writeByte(uint8_t(t.second()));
    setOpCode(QStringLiteral("OP_TIME"));
    logOpCode();
    return count;
}

uint16_t ProtocolEngine::DoInit(BytePort&, uint16_t count)
{
    setOpCode(QStringLiteral("OP_INIT"));
    logOpCode();
    return count;
}

uint16_t ProtocolEngine::DoTerm(BytePort&, uint16_t count)
{
    setOpCode(QStringLiteral("OP_TERM"));
    logOpCode();
    return count;
}

uint16_t ProtocolEngine::DoReset(BytePort&, uint16_t count)
{
    ResetButtonClick();
    // Set after the reset, so that OP_RESET is left as the last opcode whatever the reset does to
    // the statistics.
    setOpCode(QStringLiteral("OP_RESET"));
    logOpCode();
    return count;
}

} // namespace halvex
