/*
 * Drives two engines with the same random request stream, one in random pieces and one in a single
 * notification, and requires equal replies, statistics and logs. Model decodes the stream on its
 * own and predicts the image files that both must leave. In a round, the images are drawn first,
 * both Stations copy them to disk, and only then does the model apply the stream to its own copy.
 * The seed is printed, so a failed run can be repeated.
 */
#include "Fakes.h"
#include "drives/VirtualDrive.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;
using namespace halvex::test;

namespace {

constexpr int kImageSectors = 8;

// An independent model of the request framing: which writes with a matching checksum
// the stream holds, in order, and which drives an eject empties. Applying them to the
// original images must give exactly the files that the engine left.
struct Model {
    QByteArray images[4];
    // Drive 3 starts empty, so writes to it must change nothing.
    bool loaded[4] = {true, true, true, false};

    // Steps over requests by their length. A wrong length here would put the model out of step
    // with the engine for the rest of the stream.
    void run(const QByteArray& s)
    {
        qsizetype i = 0;
        // Tells whether n more bytes follow position i.
        auto has = [&](qsizetype n) { return i + n <= s.size(); };
        while (i < s.size()) {
            const uint8_t op = uint8_t(s[i++]);
            switch (op) {
            case 0x47:
            case 0x53:
                // A request cut off by the end of the stream has no effect, and nothing can follow
                // it.
                if (!has(2))
                    return;
                // Drive first, then code: only code 12 on drives 0 to 3 empties a drive. Later
                // writes to it are then ignored.
                if (op == 0x53 && uint8_t(s[i + 1]) == 12 && uint8_t(s[i]) < 4)
                    loaded[uint8_t(s[i])] = false;
                i += 2;
                break;
            case 0x50:
                i += 1;
                break;
            case 0x52:
            case 0x72:
                // Drive and LSN. The step may pass the end of the stream, which simply ends the
                // loop.
                i += 4;
                break;
            case 0xD2:
            case 0xF2:
                // Drive and LSN, then the two checksum bytes.
                i += 6;
                break;
            case 0x57:
            case 0x77: {
                // 1 drive byte, 3 for the LSN, 256 of data and 2 of checksum.
                if (!has(262))
                    return;
                const int drive = uint8_t(s[i]);
                const uint32_t lsn =
                    (uint8_t(s[i + 1]) << 16) | (uint8_t(s[i + 2]) << 8) | uint8_t(s[i + 3]);
                const QByteArray data = s.mid(i + 4, 256);
                uint32_t sum = 0;
                for (char c : data)
                    sum += uint8_t(c);
                // The sum is at most 256 * 255 = 65280, so two bytes hold it without loss.
                const bool match =
                    uint8_t(s[i + 260]) == uint8_t(sum >> 8) && uint8_t(s[i + 261]) == uint8_t(sum);
                if (match && drive < 4 && loaded[drive]) {
                    QByteArray& img = images[drive];
                    const qsizetype at = qsizetype(lsn) * 256;
                    // A write behind the end grows the image with zeros in the gap. LSN 9 on a
                    // 2048-byte image starts at 2304 and makes it 2560 bytes long; bytes 2048 to
                    // 2303 become zero.
                    if (img.size() < at + 256)
                        img.resize(at + 256, '\0');
                    img.replace(at, 256, data);
                }
                i += 262;
                break;
            }
            // Other bytes, whether opcodes without parameters or stray ones, take up just
            // themselves.
            default:
                break;
            }
        }
    }
};

// A random stream: mostly well-formed requests (some with wrong checksums or drives),
// with stray bytes and cut-off requests mixed in.
QByteArray randomStream(QRandomGenerator& rng)
{
    QByteArray s;
    auto byte = [&](int b) { s.append(char(b)); };
    const int requests = rng.bounded(5, 60);
    for (int r = 0; r < requests; ++r) {
        // Mostly 0 to 4, where 4 is just out of range; one time in ten any byte value.
        const int drive = rng.bounded(100) < 90 ? rng.bounded(5) : rng.bounded(256);
        // Mostly 0 to 9, which reaches two sectors past a full image.
        const int lsn = rng.bounded(100) < 90 ? rng.bounded(kImageSectors + 2) : rng.bounded(40);
        auto header = [&](int op) {
            byte(op);
            byte(drive);
            byte(lsn >> 16);
            byte(lsn >> 8);
            byte(lsn);
        };
        switch (rng.bounded(10)) {
        case 0:
        case 1:
            header(rng.bounded(2) ? 0x57 : 0x77);
            {
                uint32_t sum = 0;
                for (int k = 0; k < 256; ++k) {
                    const int b = rng.bounded(256);
                    sum += uint32_t(b);
                    byte(b);
                }
                // Adds 1 to 100. The sum stays below 65536, so it cannot wrap round to the right
                // checksum.
                if (rng.bounded(3) == 0)
                    sum += 1 + rng.bounded(100); // a damaged request
                byte(int(sum >> 8) & 0xFF);
                byte(int(sum) & 0xFF);
                break;
            }
        case 2:
            header(rng.bounded(2) ? 0x52 : 0x72);
            break;
        case 3:
            header(rng.bounded(2) ? 0xD2 : 0xF2);
            byte(rng.bounded(256));
            byte(rng.bounded(256));
            break;
        case 4:
            byte(0x53);
            byte(drive);
            // Codes 0 to 19 include the 12 that empties a drive.
            byte(rng.bounded(20));
            break;
        case 5:
            byte(0x47);
            byte(drive);
            byte(rng.bounded(256));
            break;
        case 6:
            byte(0x50);
            byte(rng.bounded(256));
            break;
        case 7:
            byte(QList<int>{0x23, 0x46, 0x49, 0x54, 0xFE, 0xFF}[rng.bounded(6)]);
            break;
        // A stray byte may be an opcode and take the requests behind it as its parameters, so the
        // stream also holds misaligned requests.
        default: // stray bytes, sometimes a bare opcode
            for (int k = rng.bounded(1, 6); k > 0; --k)
                byte(rng.bounded(256));
        }
    }
    return s;
}

} // namespace

// Random byte streams, split at random points, through the engine and real image files.
class TestRandomStreams : public QObject {
    Q_OBJECT
private slots:
    void randomStreams();
};

namespace {

// One engine with four drives over copies of the given images.
struct Station {
    TVDrive drives[4];
    Statistics stats;
    FakeLog log;
    FakeClock clock;
    // Built from stats, log and clock, so it must be declared after them.
    ProtocolEngine engine{stats, log, clock};
    FakePrinterView printerView;
    PrintBuffer printer{&printerView};
    FakePort port;
    QString paths[4];

    Station(const QString& dir, const QByteArray (&images)[4], const bool (&loaded)[4],
            bool logging)
    {
        log.on = logging;
        engine.setPrinter(&printer);
        for (int n = 0; n < 4; ++n) {
            // The file is written even for a drive that stays empty, so the final comparison can
            // prove that it was left alone.
            paths[n] = writeFile(dir, QString("d%1.dsk").arg(n), images[n]);
            if (loaded[n])
                drives[n].SetDiskPath(paths[n]);
            engine.setDrive(n, &drives[n]);
        }
    }
    QStringList statTexts() const
    {
        QStringList out;
        for (int f = 0; f < Statistics::FieldCount; ++f)
            out << stats.text(Statistics::Field(f));
        return out;
    }
};

} // namespace

void TestRandomStreams::randomStreams()
{
    // A new seed each run, printed; HALVEX_RANDOM_SEED=<seed> replays a failed run.
    bool given = false;
    // given stays false when the variable is missing or not a number, and a new seed is drawn.
    const quint32 replay = qEnvironmentVariable("HALVEX_RANDOM_SEED").toUInt(&given);
    const quint32 seed = given ? replay : QRandomGenerator::global()->generate();
    qInfo("random stream seed %u (replay with HALVEX_RANDOM_SEED=%u)", seed, seed);
    // One generator serves the whole run, so a draw added or moved changes everything after it and
    // old seeds no longer replay the same streams.
    QRandomGenerator rng(seed);
    for (int round = 0; round < 400; ++round) {
        const QString where = QString("seed %1 round %2").arg(seed).arg(round);
        Model model;
        // Drive 2 is 100 bytes short, so its last sector is incomplete.
        for (int n = 0; n < 4; ++n)
            for (int k = 0; k < kImageSectors * 256 - (n == 2 ? 100 : 0); ++k)
                model.images[n].append(char(rng.bounded(256)));
        const bool logging = rng.bounded(2);
        QTemporaryDir splitDir, wholeDir;
        Station split(splitDir.path(), model.images, model.loaded, logging);
        Station whole(wholeDir.path(), model.images, model.loaded, logging);

        const QByteArray stream = randomStream(rng);
        model.run(stream);

        for (qsizetype pos = 0; pos < stream.size();) {
            // Pieces of 1 to 399 bytes, the last one cut to what is left. A write request of 263
            // bytes can thus be split or share a piece with its neighbours.
            const int n = int(qMin<qsizetype>(rng.bounded(1, 400), stream.size() - pos));
            split.port.deliver(split.engine, stream.mid(pos, n));
            pos += n;
        }
        whole.port.deliver(whole.engine, stream);

        QVERIFY2(!split.port.overread && !whole.port.overread, qPrintable(where));
        QCOMPARE(split.port.unread(), 0);
        QVERIFY2(split.port.written == whole.port.written, qPrintable(where));
        QCOMPARE(split.statTexts(), whole.statTexts());
        QCOMPARE(split.log.texts(), whole.log.texts());
        // The files are read while both stations are still alive, so writes must have reached them
        // without a drive being closed.
        for (int n = 0; n < 4; ++n) {
            QVERIFY2(readFile(split.paths[n]) == model.images[n],
                     qPrintable(where + QString(" drive %1").arg(n)));
            QVERIFY2(readFile(whole.paths[n]) == model.images[n],
                     qPrintable(where + QString(" drive %1").arg(n)));
        }
    }
}

QTEST_GUILESS_MAIN(TestRandomStreams)
#include "tst_randomstreams.moc"
