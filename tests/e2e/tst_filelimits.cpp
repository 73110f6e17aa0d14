// The real program against a file-size limit, odd image paths and odd settings files.
#include "Fakes.h"
#include "HalvexProcess.h"
#include "Pty.h"
#include "WireTesting.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvex::test;

namespace {

QByteArray writeRequest(int drive, int lsn, const QByteArray& sector)
{
    return bytes({0x57, drive, (lsn >> 16) & 0xFF, (lsn >> 8) & 0xFF, lsn & 0xFF}) + sector +
           checksumBytes(sector);
}

QByteArray pattern(int n, int seed)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(char((i * 7 + seed) & 0xFF));
    return out;
}

// Writes a file by the bytes of its path, making the folders on the way.
bool putNative(const QByteArray& path, const QByteArray& content)
{
    for (qsizetype at = path.indexOf('/', 1); at > 0; at = path.indexOf('/', at + 1))
        ::mkdir(path.left(at).constData(), 0700);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::close(fd);
    return ok;
}

QByteArray readNative(const QByteArray& path)
{
    QByteArray out;
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0)
        return out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    ::close(fd);
    return out;
}

int entryCount(const QByteArray& folder)
{
    return QDir(QFile::decodeName(folder))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
        .size();
}

} // namespace

class TestFileLimits : public QObject {
    Q_OBJECT
private slots:
    void fileSizeLimitRefusesTheWrite();
    void imagePathsAreBytes_data();
    void imagePathsAreBytes();
    void oddSettingsFile_data();
    void oddSettingsFile();
};

// RLIMIT_FSIZE (ulimit -f): a sector write across it is answered 245 and leaves the image
// as it was; the program runs on and saves its settings at exit.
void TestFileLimits::fileSizeLimitRefusesTheWrite()
{
    Pty pty;
    QVERIFY(pty.ok());
    QTemporaryDir config, images;
    const QByteArray image = pattern(1024, 3);
    const QString path = writeFile(images.path(), "limited.dsk", image);
    writeFile(config.path(), "halvex.ini",
              QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Disks]\nDisk0=%2\n")
                  .arg(pty.slavePath(), path)
                  .toUtf8());
    Halvex halvex(config.path(), {}, QProcess::SeparateChannels, 1024 + 100);
    QByteArray got;
    QVERIFY(pty.pump(
        got, [&] { return halvex.holds(pty.slavePath()); }, 20000));

    // LSN 4 (bytes 1024..1279) crosses the limit at 1124; LSN 9 lies beyond it.
    for (int lsn : {4, 9}) {
        got.clear();
        QVERIFY(pty.writeAll(writeRequest(0, lsn, pattern(256, lsn))));
        QVERIFY(pty.pump(got, [&] { return got.size() >= 1; }));
        QCOMPARE(uint8_t(got[0]), uint8_t(0xF5));
        QCOMPARE(readFile(path), image);
    }
    // Still serving: a write inside the image and a read.
    got.clear();
    QVERIFY(pty.writeAll(writeRequest(0, 1, pattern(256, 99))));
    QVERIFY(pty.pump(got, [&] { return got.size() >= 1; }));
    QCOMPARE(uint8_t(got[0]), uint8_t(0));
    got.clear();
    QVERIFY(pty.writeAll(bytes({0x52, 0, 0, 0, 1})));
    QVERIFY(pty.pump(got, [&] { return got.size() >= 259; }));
    QCOMPARE(got, readReply(pattern(256, 99)));
    QVERIFY(halvex.terminate());
    QCOMPARE(readFile(path).size(), 1024);
    QVERIFY(readFile(config.path() + "/halvex.ini").contains("Left="));
}

void TestFileLimits::imagePathsAreBytes_data()
{
    QTest::addColumn<QByteArray>("relative");
    QTest::newRow("latin-1 name") << QByteArray("caf\xe9.dsk");
    QByteArray deep;
    while (deep.size() < 2600)
        deep += QByteArray(250, 'f') + "/";
    QTest::newRow("path over 2,047 bytes") << deep + "long\xe9.dsk";
}

// A Disk0 path that is not UTF-8, or longer than 2,047 bytes, serves that very image: no
// new file appears, and the exit writes the same bytes back.
void TestFileLimits::imagePathsAreBytes()
{
    QFETCH(QByteArray, relative);
    Pty pty;
    QVERIFY(pty.ok());
    QTemporaryDir config, images;
    const QByteArray full = QFile::encodeName(images.path()) + "/" + relative;
    const QByteArray folder = full.left(full.lastIndexOf('/'));
    const QByteArray image = pattern(768, 5);
    QVERIFY(putNative(full, image));
    const QByteArray ini = "[Ports]\nCOM1=" + pty.slavePath().toUtf8() +
                           "\n[COM]\nPort=1\n[Disks]\nDisk0=" + full + "\n";
    writeFile(config.path(), "halvex.ini", ini);
    const int before = entryCount(folder);
    {
        Halvex halvex(config.path(), {}, QProcess::SeparateChannels);
        QByteArray got;
        QVERIFY(pty.pump(
            got, [&] { return halvex.holds(pty.slavePath()); }, 20000));
        QVERIFY(pty.writeAll(bytes({0x52, 0, 0, 0, 2})));
        QVERIFY(pty.pump(got, [&] { return got.size() >= 259; }));
        QCOMPARE(got, readReply(image.mid(512, 256)));
        got.clear();
        QVERIFY(pty.writeAll(writeRequest(0, 0, pattern(256, 42))));
        QVERIFY(pty.pump(got, [&] { return got.size() >= 1; }));
        QCOMPARE(uint8_t(got[0]), uint8_t(0));
        QVERIFY(halvex.terminate());
    }
    QCOMPARE(readNative(full), pattern(256, 42) + image.mid(256));
    QCOMPARE(entryCount(folder), before);
    QVERIFY(readFile(config.path() + "/halvex.ini").contains("\nDisk0=" + full + "\n"));
}

void TestFileLimits::oddSettingsFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("fifo") << "fifo"
                          << "a FIFO";
    QTest::newRow("link to /dev/zero") << "zero"
                                       << "a character device";
    QTest::newRow("50 MB file") << "huge"
                                << "larger than 4 MiB";
}

// A settings file that is not a plain file of sane size: the program starts at once on
// the defaults, says why on standard error, and leaves the file alone at exit.
void TestFileLimits::oddSettingsFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir config;
    const QString ini = config.path() + "/halvex.ini";
    const QByteArray native = QFile::encodeName(ini);
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    } else if (kind == "zero") {
        QVERIFY(QFile::link("/dev/zero", ini));
    } else {
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT, 0600);
        QVERIFY(fd >= 0);
        QVERIFY(::write(fd, "[COM]\nPort=1\n", 13) == 13);
        QCOMPARE(::ftruncate(fd, 50'000'000), 0);
        ::close(fd);
    }
    Halvex halvex(config.path(), {}, QProcess::SeparateChannels);
    QElapsedTimer clock;
    clock.start();
    QString err;
    while (!err.contains(reason) && clock.elapsed() < 20000) {
        halvex.process.waitForReadyRead(200);
        err += QString::fromUtf8(halvex.process.readAllStandardError());
    }
    QVERIFY2(err.contains("halvex: The settings file") && err.contains(reason), qPrintable(err));
    // The message is said once the file has been looked at; signals are caught from the
    // first moment on, so the stop can come at once.
    QVERIFY(halvex.terminate());
    struct stat st {};
    QCOMPARE(::lstat(native.constData(), &st), 0);
    if (kind == "fifo") {
        QVERIFY(S_ISFIFO(st.st_mode));
    } else if (kind == "zero") {
        QCOMPARE(QFileInfo(ini).symLinkTarget(), QString("/dev/zero"));
    } else {
        QCOMPARE(qint64(st.st_size), qint64(50'000'000));
        QFile f(ini);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.read(13), QByteArray("[COM]\nPort=1\n"));
    }
}

QTEST_GUILESS_MAIN(TestFileLimits)
#include "tst_filelimits.moc"
