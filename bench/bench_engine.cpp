// Pushes long streams of sector requests through the protocol engine over an in-memory
// port, with real image files, and prints requests per second and ns per request.
#include "drives/VirtualDrive.h"
#include "printer/PrintBuffer.h"
#include "protocol/ProtocolEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace halvex;

namespace {

// Serves one prepared stream and discards what the engine writes.
class MemoryPort final : public BytePort {
public:
    const uint8_t* in = nullptr;
    std::size_t pos = 0;
    std::size_t out = 0;
    // There is no end check here, so the stream must hold every byte the engine asks for; pos
    // carries on from one notification to the next.
    uint8_t readByte() override { return in[pos++]; }
    void writeByte(uint8_t) override { ++out; }
    void writeBlock(const uint8_t*, std::size_t n) override { out += n; }
    void writeString(const QByteArray& b) override { out += std::size_t(b.size()); }
};

// Keeps only the last line, so that a long run does not measure memory growth.
class LastLineLog final : public ActivityLog {
public:
    bool on = false;
    QString last;
    bool isLoggingOn() const override { return on; }
    void appendLine(const QString& line) override { last = line; }
};

// Each request is five bytes: 0x52, the drive, then the sector number in three bytes, high byte
// first. Request 629 becomes 52 01 00 02 75.
QByteArray readStream(int requests)
{
    QByteArray s;
    for (int i = 0; i < requests; ++i) {
        // The wrap at 630 matches the images main() writes, so every sector exists. As 630 is
        // even, drive 0 gets only even sectors and drive 1 only odd ones.
        const int lsn = i % 630;
        s.append(char(0x52))
            .append(char(i % 2))
            .append(char(0))
            .append(char(lsn >> 8))
            .append(char(lsn));
    }
    return s;
}

QByteArray writeStream(int requests)
{
    QByteArray s;
    for (int i = 0; i < requests; ++i) {
        const int lsn = i % 630;
        s.append(char(0x57))
            .append(char(i % 2))
            .append(char(0))
            .append(char(lsn >> 8))
            .append(char(lsn));
        // The 256 data bytes are each value from 0 to 255 once, merely rotated by i, so the sum is
        // 32640 for every request and goes out as 7F 80.
        uint32_t sum = 0;
        for (int k = 0; k < 256; ++k) {
            const uint8_t b = uint8_t(k + i);
            sum += b;
            s.append(char(b));
        }
        s.append(char(sum >> 8)).append(char(sum));
    }
    return s;
}

// The result is a mean, so requests must be the number of requests encoded in stream.
double run(ProtocolEngine& engine, const QByteArray& stream, int requests)
{
    MemoryPort port;
    port.in = reinterpret_cast<const uint8_t*>(stream.constData());
    QElapsedTimer timer;
    timer.start();
    // Notifications of up to 4096 bytes, as a serial port delivers them.
    for (std::size_t at = 0; at < std::size_t(stream.size());) {
        // The cap also keeps n within uint16_t. Chunks ignore request boundaries: 4096 bytes hold
        // 819 five-byte reads and the first byte of the next.
        const auto n = uint16_t(std::min<std::size_t>(4096, std::size_t(stream.size()) - at));
        engine.TriggerAvail(port, n);
        at += n;
    }
    return double(timer.nsecsElapsed()) / requests;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    TVDrive drives[2];
    for (int n = 0; n < 2; ++n) {
        const QString path = dir.path() + QStringLiteral("/bench%1.dsk").arg(n);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(630 * 256, char(0xE5)));
        // Closing flushes QFile's buffer, so the image has its full size on disk before the drive
        // is given its path.
        f.close();
        drives[n].SetDiskPath(path);
    }
    Statistics stats;
    LastLineLog log;
    SystemClock clock;
    ProtocolEngine engine(stats, log, clock);
    engine.setDrive(0, &drives[0]);
    engine.setDrive(1, &drives[1]);

    const int requests = 200000;
    const QByteArray reads = readStream(requests);
    // A write request takes 263 bytes against 5 for a read, so a quarter of the count is used, and
    // run() must be given that same quarter.
    const QByteArray writes = writeStream(requests / 4);
    run(engine, reads, requests); // warm the page cache

    std::printf("%-22s %14s %12s\n", "case", "requests/s", "ns/request");
    for (bool logging : {false, true}) {
        // The engine was given this log object, so the switch applies without building a new
        // engine.
        log.on = logging;
        const double readNs = run(engine, reads, requests);
        const double writeNs = run(engine, writes, requests / 4);
        std::printf("%-22s %14.0f %12.0f\n", logging ? "read, logging on" : "read, logging off",
                    1e9 / readNs, readNs);
        std::printf("%-22s %14.0f %12.0f\n", logging ? "write, logging on" : "write, logging off",
                    1e9 / writeNs, writeNs);
    }
    return 0;
}
