// halvex ctl against the real program (headless) over loopback: how it finds the program
// that serves its settings file, what it says, what it refuses, and what it lets reach a
// terminal; with the escaping and the QR codes it uses.
#include "../drives/FileFixtures.h"
#include "../e2e/HalvexProcess.h"
#include "AsPath.h"
#include "ControlTesting.h"
#include "Fakes.h"
#include "KeyedClient.h"
#include "PdfTesting.h"
#include "Pty.h"
#include "ZipFixture.h"
#include "control/CtlClient.h"
#include "control/QrCode.h"
#include "server/SettingsLock.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using halvex::test::bytes;
using halvex::test::Halvex;
using halvex::test::makeZip;
using halvex::test::Pty;
using halvex::test::ZipEntry;

using halvex::test::freePort;
using halvex::test::keyedClient;

namespace {

void writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(content), content.size());
}

// What zbarimg reads in a picture: the text of its one code, or empty.
QByteArray decodeQr(const QString& picture)
{
    QProcess zbar;
    zbar.start("zbarimg", {"--quiet", "--raw", picture});
    if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0)
        return {};
    return zbar.readAllStandardOutput().trimmed();
}

// A picture of a code drawn in half blocks as a terminal shows it: the blocks light, the
// blanks and a margin around it dark; each module 6 pixels.
QImage terminalPicture(const QByteArray& text)
{
    const QStringList lines = QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
    const int columns = lines.isEmpty() ? 0 : int(lines[0].size());
    const int scale = 6, margin = 4;
    QImage image((columns + 2 * margin) * scale, (int(lines.size()) * 2 + 2 * margin) * scale,
                 QImage::Format_Grayscale8);
    image.fill(0);
    for (int y = 0; y < lines.size(); ++y)
        for (int x = 0; x < lines[y].size(); ++x) {
            const QChar c = lines[y][x];
            const bool top = c == u'\u2588' || c == u'\u2580';
            const bool bottom = c == u'\u2588' || c == u'\u2584';
            for (int half = 0; half < 2; ++half)
                if (half == 0 ? top : bottom)
                    for (int py = 0; py < scale; ++py)
                        for (int px = 0; px < scale; ++px)
                            image.setPixel((x + margin) * scale + px,
                                           ((y * 2 + half) + margin) * scale + py, 0xFFFFFFFF);
        }
    return image;
}

} // namespace

class TestCtl final : public QObject {
    Q_OBJECT
private slots:
    void terminalSafe_data();
    void terminalSafe();
    void qrCodes_data();
    void qrCodes();
    void qrTooLong();

    void cleanup();
    void notServed();
    void apiOff();
    void anotherSettingsFile();
    void twoPrograms();
    void uploadLimit();
    void logging();
    void escaping();
    void messages();
    void url();
    void ctlCommands();
    void ctlZip();
    void ctlFiles();
    void printerPdf();
    void ctlUsageErrors_data();
    void ctlUsageErrors();

private:
    // Starts the program on a settings file of its own with these [Control] lines; the
    // CoCo on a pseudo-terminal. True when it is up and has published its control line.
    bool start(const QByteArray& control);
    // Runs halvex ctl on the settings file (this test's by default); gives its exit status.
    // A terminal given takes its standard output.
    int ctl(const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr,
            const QString& settings = {}, const QString& terminal = {});
    QByteArray readSector(int drive, int lsn);
    httplib::Client client();

    std::unique_ptr<Pty> pty_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<Halvex> halvex_;
    QString ini_, library_;
    QByteArray key_;
    int port_ = 0;
    int tcpPort_ = 0; // the emulator link's
};

// --- Unit rows -----------------------------------------------------------------------

void TestCtl::terminalSafe_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("lines");
    QTest::addColumn<QByteArray>("shown");
    const auto row = [](const char* name, const QByteArray& text, bool lines,
                        const QByteArray& shown) { QTest::newRow(name) << text << lines << shown; };
    row("plain", "game.dsk", false, "game.dsk");
    row("escape", "a\x1b[31mb", false, "a^[[31mb");
    row("nul and unit separator", QByteArray("\0\x1f", 2), false, "^@^_");
    row("delete", "a\x7f", false, "a^?");
    row("space and tilde stay", " ~", false, " ~");
    row("line feed in one line", "a\nb", false, "a^Jb");
    row("tab in one line", "a\tb", false, "a^Ib");
    row("carriage return in one line", "a\rb", false, "a^Mb");
    row("lines keep line feeds and tabs", "a\n\tb", true, "a\n\tb");
    row("lines: CR LF ends one line", "a\r\nb\r\n", true, "a\nb\n");
    row("lines: a lone CR ends a line", "a\rb\r", true, "a\nb\n");
    row("lines: other controls", "\x1b\x0c", true, "^[^L");
    row("two-byte UTF-8", "caf\xc3\xa9", false, "caf\xc3\xa9");
    row("three-byte UTF-8", "\xe2\x82\xac", false, "\xe2\x82\xac");
    row("four-byte UTF-8", "\xf0\x9f\x98\x80", false, "\xf0\x9f\x98\x80");
    row("last code point", "\xf4\x8f\xbf\xbf", false, "\xf4\x8f\xbf\xbf");
    row("no-break space, after C1", "\xc2\xa0", false, "\xc2\xa0");
    row("C1 CSI",
        "\xc2\x9b"
        "2J",
        false, "\\xC2\\x9B2J");
    row("C1 first", "\xc2\x80", false, "\\xC2\\x80");
    row("Latin-1 byte", "caf\xe9", false, "caf\\xE9");
    row("lone continuation", "\x80", false, "\\x80");
    row("FF", "\xff", false, "\\xFF");
    row("overlong slash", "\xc0\xaf", false, "\\xC0\\xAF");
    row("overlong three-byte", "\xe0\x9f\xbf", false, "\\xE0\\x9F\\xBF");
    row("surrogate", "\xed\xa0\x80", false, "\\xED\\xA0\\x80");
    row("last before surrogates", "\xed\x9f\xbf", false, "\xed\x9f\xbf");
    row("overlong four-byte", "\xf0\x8f\xbf\xbf", false, "\\xF0\\x8F\\xBF\\xBF");
    row("past the last code point", "\xf4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80");
    row("cut short at the end", "a\xe2\x82", false, "a\\xE2\\x82");
    row("cut short by ASCII",
        "\xe2\x82"
        "a",
        false, "\\xE2\\x82a");
    row("escape inside a cut sequence", "\xe2\x1b", false, "\\xE2^[");
}

void TestCtl::terminalSafe()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, lines);
    QFETCH(QByteArray, shown);
    QCOMPARE(halvex::terminalSafe(text, lines), shown);
}

void TestCtl::qrCodes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("page address") << QByteArray("http://192.168.1.20:6809/#key=0123456789abcdef"
                                                "0123456789abcdef");
    QTest::newRow("IPv6") << QByteArray("http://[fd00::1234:5678]:6809/#key=ffffffffffffffff"
                                        "ffffffffffffffff");
    QTest::newRow("short") << QByteArray("x");
}

// Both drawings read back as the text, the SVG drawn by librsvg; the code keeps its quiet
// zone of 4 modules.
void TestCtl::qrCodes()
{
    QFETCH(QByteArray, text);
    if (QStandardPaths::findExecutable("zbarimg").isEmpty() ||
        QStandardPaths::findExecutable("rsvg-convert").isEmpty())
        QSKIP("zbarimg or rsvg-convert (scripts/install-deps.sh) is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    const QByteArray svg = halvex::qrSvg(text);
    const QRegularExpressionMatch box =
        QRegularExpression(R"re(^<svg [^>]*viewBox="0 0 (\d+) (\d+)")re")
            .match(QString::fromUtf8(svg));
    QVERIFY2(box.hasMatch(), svg.constData());
    const int size = box.captured(1).toInt();
    QCOMPARE(box.captured(2).toInt(), size);
    QCOMPARE((size - 8 - 21) % 4, 0); // a QR code's width is 21 + 4 per version, plus the zone
    // Every dark run lies inside the quiet zone's border.
    const QRegularExpression run(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
    int runs = 0;
    for (const QRegularExpressionMatch& m : run.globalMatch(QString::fromUtf8(svg))) {
        ++runs;
        QVERIFY(m.captured(1).toInt() >= 4 && m.captured(2).toInt() >= 4);
        QVERIFY(m.captured(1).toInt() + m.captured(3).toInt() <= size - 4);
        QVERIFY(m.captured(2).toInt() < size - 4);
        QCOMPARE(m.captured(4), m.captured(3));
    }
    QVERIFY(runs > 0);
    writeFile(dir.filePath("code.svg"), svg);
    QProcess render;
    render.start("rsvg-convert", {"-w", QString::number(size * 6), "-o", dir.filePath("svg.png"),
                                  dir.filePath("code.svg")});
    QVERIFY(render.waitForFinished(30000) && render.exitCode() == 0);
    QCOMPARE(decodeQr(dir.filePath("svg.png")), text);

    const QByteArray drawn = halvex::qrTerminal(text);
    const QList<QByteArray> lines = drawn.split('\n');
    QCOMPARE(lines.size(), (size + 1) / 2 + 1); // two module rows to a line, and a last '\n'
    QCOMPARE(QString::fromUtf8(lines[0]), QString(size, u'\u2588')); // the quiet zone is light
    QCOMPARE(QString::fromUtf8(lines[1]).left(2), QString(2, u'\u2588'));
    QVERIFY(terminalPicture(drawn).save(dir.filePath("terminal.png")));
    QCOMPARE(decodeQr(dir.filePath("terminal.png")), text);
}

void TestCtl::qrTooLong()
{
    QCOMPARE(halvex::qrSvg(QByteArray(4000, 'a')), QByteArray());
    QCOMPARE(halvex::qrTerminal(QByteArray(4000, 'a')), QByteArray());
    QCOMPARE(halvex::qrSvg({}), QByteArray());
}

// --- Against the program ----------------------------------------------------------------

bool TestCtl::start(const QByteArray& control)
{
    pty_ = std::make_unique<Pty>();
    home_ = std::make_unique<QTemporaryDir>();
    if (!pty_->ok() || !home_->isValid())
        return false;
    library_ = home_->path() + "/library";
    ini_ = home_->path() + "/halvex.ini";
    QFile ini(ini_);
    if (!ini.open(QIODevice::WriteOnly))
        return false;
    tcpPort_ = freePort();
    ini.write(QString("[Ports]\nCOM1=%1\nTCP=127.0.0.1:%3\n[COM]\nPort=1\n[Library]\nFolder=%2\n"
                      "[Control]\n")
                  .arg(pty_->slavePath(), library_)
                  .arg(tcpPort_)
                  .toUtf8() +
              control);
    ini.close();
    halvex_ = std::make_unique<Halvex>(
        home_->path(),
        QStringList{"--headless", "--config", ini_, "--print-to", home_->path() + "/printed.txt"});
    // Up when the control line is published (an address or why there is none).
    const halvex::test::PublishedControl published =
        halvex::test::waitForControl(home_->path(), ini_);
    key_ = published.key;
    port_ = published.port;
    return published.published;
}

void TestCtl::cleanup()
{
    if (halvex_)
        QVERIFY(halvex_->terminate());
    halvex_.reset();
    pty_.reset();
    home_.reset();
}

httplib::Client TestCtl::client()
{
    return keyedClient(port_, key_);
}

int TestCtl::ctl(const QStringList& args, QByteArray* out, QByteArray* err, const QString& settings,
                 const QString& terminal)
{
    return halvex::test::runCtl(HALVEX_BIN, settings.isEmpty() ? ini_ : settings, args, out, err,
                                terminal);
}

QByteArray TestCtl::readSector(int drive, int lsn)
{
    return halvex::test::readSectorOver(*pty_, drive, lsn);
}

// No program serves the file, or one holds it without publishing an address: exit 3 and
// why, before anything is read or sent (put included: it is no refusal of the file).
void TestCtl::notServed()
{
    home_ = std::make_unique<QTemporaryDir>();
    ini_ = home_->path() + "/halvex.ini";
    writeFile(ini_, "[Control]\nMaxUpload=10\n");
    writeFile(home_->path() + "/game.dsk", QByteArray(768, 'g'));
    QByteArray out, err;
    for (const QStringList& args :
         {QStringList{"status"}, QStringList{"put", home_->path() + "/game.dsk"},
          QStringList{"url"}}) {
        QCOMPARE(ctl(args, &out, &err), 3);
        QVERIFY2(err.contains("no program serves " + ini_.toUtf8()), err.constData());
        QCOMPARE(out, QByteArray());
    }
    // Held by this test, which has published nothing.
    const halvex::SettingsLock lock(asPath(ini_));
    QVERIFY(lock.acquired());
    QCOMPARE(ctl({"put", home_->path() + "/game.dsk"}, &out, &err), 3);
    QVERIFY2(err.contains("(process " + QByteArray::number(::getpid()) +
                          ") has not published its control address"),
             err.constData());
}

// The program that serves the file has no API: ctl names it and says why.
void TestCtl::apiOff()
{
    QVERIFY(start("Listen=off\n"));
    QByteArray out, err;
    QCOMPARE(ctl({"status"}, &out, &err), 3);
    const QByteArray prefix = "halvex ctl: the program that serves " + ini_.toUtf8() +
                              " (process " + QByteArray::number(halvex_->process.processId()) +
                              ") has no control API: ";
    QVERIFY2(err.startsWith(prefix) && err.size() > prefix.size() + 2, err.constData());
    QCOMPARE(out, QByteArray());
}

// An address that answers for another settings file is not used, whatever the key.
void TestCtl::anotherSettingsFile()
{
    QVERIFY(start("Listen=127.0.0.1:" + QByteArray::number(freePort()) + '\n'));
    QTemporaryDir other;
    const QString otherIni = other.path() + "/other.ini";
    writeFile(otherIni, {});
    QVERIFY(QDir(other.path()).mkdir("halvex"));
    QVERIFY(
        QFile::copy(home_->path() + "/halvex/control-key", other.path() + "/halvex/control-key"));
    // This test serves the other file and names the program's address as its own.
    const halvex::SettingsLock lock(asPath(otherIni));
    QVERIFY(lock.acquired());
    halvex::SettingsLock::publishControl(asPath(otherIni),
                                         halvex::SettingsLock::served(asPath(ini_)).control);
    QByteArray out, err;
    for (const char* command : {"status", "url"}) {
        QCOMPARE(ctl({command}, &out, &err, otherIni), 3);
        QVERIFY2(err.contains("answers for another settings file"), err.constData());
        QCOMPARE(out, QByteArray());
    }
    QCOMPARE(ctl({"status"}, &out, &err), 0);
}

// Two programs with two settings files and no address of their own: each ctl reaches
// its own program, and sees its own drive.
void TestCtl::twoPrograms()
{
    QTemporaryDir homes[2];
    std::unique_ptr<Halvex> programs[2];
    QString inis[2];
    for (int i = 0; i < 2; ++i) {
        inis[i] = homes[i].path() + "/halvex.ini";
        writeFile(inis[i], "[Library]\nFolder=" + homes[i].path().toUtf8() + "/library\n");
        programs[i] = std::make_unique<Halvex>(
            homes[i].path(), QStringList{"--headless", "--config", inis[i], "--print-to",
                                         homes[i].path() + "/printed.txt"});
        QVERIFY(QTest::qWaitFor(
            [&] { return !halvex::SettingsLock::served(asPath(inis[i])).control.isEmpty(); },
            20000));
    }
    QByteArray out, err;
    for (int i = 0; i < 2; ++i) {
        const QString image = QString("coco%1.dsk").arg(i);
        QCOMPARE(ctl({"new", image}, &out, &err, inis[i]), 0);
        QCOMPARE(ctl({"insert", "0", image}, &out, &err, inis[i]), 0);
    }
    for (int round = 0; round < 4; ++round)
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(ctl({"--json", "status"}, &out, &err, inis[i]), 0);
            const QJsonObject s = QJsonDocument::fromJson(out).object();
            QCOMPARE(s["settings"].toString(), QFileInfo(inis[i]).canonicalFilePath());
            QCOMPARE(s["drives"].toArray()[0].toObject()["image"].toString(),
                     QString("coco%1.dsk").arg(i));
        }
    for (auto& p : programs)
        QVERIFY(p->terminate());
}

// Over the limit is refused before sending; exactly the limit is not. A server whose
// limit is lower than the file says (it started before the file changed) cuts the upload
// off: ctl reports that, and does not die of SIGPIPE.
void TestCtl::uploadLimit()
{
    QVERIFY(start("Listen=127.0.0.1:" + QByteArray::number(freePort()) + "\nMaxUpload=100000\n"));
    const QString big = home_->path() + "/big.dsk", exact = home_->path() + "/exact.dsk";
    writeFile(big, QByteArray(100001, 'b'));
    writeFile(exact, QByteArray(100000, 'e'));
    QByteArray out, err;
    QCOMPARE(ctl({"put", big}, &out, &err), 1);
    QVERIFY2(err.contains("is larger than the limit of 100000 bytes"), err.constData());
    QVERIFY(!QFile::exists(library_ + "/big.dsk"));
    QCOMPARE(ctl({"insert", "1", big}, &out, &err), 1);
    QVERIFY2(err.contains("is larger than the limit of 100000 bytes"), err.constData());
    QCOMPARE(ctl({"put", exact}, &out, &err), 0);
    QCOMPARE(QFileInfo(library_ + "/exact.dsk").size(), 100000);

    QFile ini(ini_);
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray settings = ini.readAll();
    ini.close();
    QVERIFY(settings.contains("MaxUpload=100000\n"));
    writeFile(ini_, QByteArray(settings).replace("MaxUpload=100000\n", "MaxUpload=100000000\n"));
    // More than the socket buffers on loopback take, so the server answers mid-upload.
    writeFile(big, QByteArray(32 << 20, 'b'));
    QCOMPARE(ctl({"put", big}, &out, &err), 1);
    // The server's own refusal, read although the upload was not all sent.
    QVERIFY2(err.startsWith("halvex ctl: ") &&
                 err.contains("larger than the limit of 100000 bytes") &&
                 !err.contains(QByteArray::number(100000000)),
             err.constData());
    QVERIFY(!QFile::exists(library_ + "/big.dsk"));
}

// Logging on and off, and the recent lines of the log without following it.
void TestCtl::logging()
{
    QVERIFY(start("Listen=127.0.0.1:" + QByteArray::number(freePort()) + '\n'));
    QByteArray out, err;
    QCOMPARE(ctl({"logging", "on"}, &out, &err), 0);
    QCOMPARE(out, QByteArray("logging: on\n"));
    QCOMPARE(ctl({"status"}, &out), 0);
    QVERIFY2(out.contains("\nlogging: on\n"), out.constData());
    QCOMPARE(ctl({"new", "log.dsk", "--format", "decb"}), 0);
    QCOMPARE(ctl({"insert", "0", "log.dsk"}), 0);
    QCOMPARE(readSector(0, 1).size(), 256); // something for the log
    QJsonArray lines;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const auto r = client().Get("/api/v1/log");
            lines = QJsonDocument::fromJson(QByteArray::fromStdString(r ? r->body : ""))
                        .object()["lines"]
                        .toArray();
            return !lines.isEmpty();
        },
        10000));
    QCOMPARE(ctl({"log"}, &out), 0);
    // The recent lines, newest last: the ones read above, and maybe newer ones.
    QVERIFY2(out.startsWith(halvex::terminalSafe(lines[0].toString().toUtf8()) + '\n'),
             out.constData());
    QVERIFY(out.count('\n') >= lines.size());
    QCOMPARE(ctl({"--json", "log"}, &out), 0);
    QVERIFY(QJsonDocument::fromJson(out).object()["lines"].isArray());
    QCOMPARE(ctl({"logging", "off"}, &out), 0);
    QCOMPARE(out, QByteArray("logging: off\n"));
    QCOMPARE(ctl({"status"}, &out), 0);
    QVERIFY2(out.contains("\nlogging: off\n"), out.constData());
}

// Control bytes from the server never reach the terminal raw: an image name holding an
// escape, printer output with one. Printer output to a pipe stays byte-exact.
void TestCtl::escaping()
{
    QVERIFY(start("Listen=127.0.0.1:" + QByteArray::number(freePort()) + '\n'));
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo(library_).isDir(); }, 5000));
    writeFile(library_ + "/red\x1b[31m.dsk", QByteArray(512, 'r'));
    QByteArray out, err;
    QCOMPARE(ctl({"images"}, &out), 0);
    QVERIFY2(out.startsWith("red^[[31m.dsk\t512\t"), out.constData());
    QCOMPARE(ctl({"insert", "2", "red\x1b[31m.dsk"}, &out), 0);
    QCOMPARE(out, QByteArray("drive 2: red^[[31m.dsk\n"));
    QCOMPARE(ctl({"status"}, &out), 0);
    QVERIFY2(out.contains("\ndrive 2: red^[[31m.dsk\n") && !out.contains('\x1b'), out.constData());
    QCOMPARE(ctl({"rm", "gone\x1b]0;x\x07"}, &out, &err), 1); // the name in the server's refusal
    QVERIFY2(!err.contains('\x1b') && !err.contains('\x07'), err.constData());

    QVERIFY(pty_->writeAll(bytes({0x50, 0x1b, 0x50, 'X', 0x50, 0x9b, 0x50, 'Y'})));
    // Flushed once the printer holds all four bytes.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const auto r = client().Get("/api/v1/printer");
            return r && QJsonDocument::fromJson(QByteArray::fromStdString(r->body))
                                .object()["pending"]
                                .toInt() == 4;
        },
        10000));
    QVERIFY(client().Post("/api/v1/printer/flush"));
    QVERIFY(
        QTest::qWaitFor([&] { return ctl({"printer"}, &out) == 0 && out.contains('Y'); }, 10000));
    QVERIFY2(out.startsWith("\x1bX\x9bY"), out.toHex().constData()); // to a pipe: as printed
    Pty terminal;
    QVERIFY(terminal.ok());
    QCOMPARE(ctl({"printer"}, nullptr, nullptr, {}, terminal.slavePath()), 0);
    QByteArray shown;
    terminal.pump(
        shown, [&] { return shown.contains('Y'); }, 5000);
    QVERIFY2(shown.startsWith("^[X\\x9BY"), shown.constData());
}

// new, put and get say what they did; --json gives the reply instead.
void TestCtl::messages()
{
    QVERIFY(start("Listen=127.0.0.1:" + QByteArray::number(freePort()) + '\n'));
    const QString game = home_->path() + "/game.dsk";
    writeFile(game, QByteArray(768, 'g'));
    QByteArray out, err;
    QCOMPARE(ctl({"new", "blank.dsk"}, &out), 0);
    QCOMPARE(out, QByteArray("Made blank.dsk (empty) in the library\n"));
    QCOMPARE(ctl({"new", "basic.dsk", "--format", "decb"}, &out), 0);
    QCOMPARE(out, QByteArray("Made basic.dsk (Disk BASIC, 161280 bytes) in the library\n"));
    QCOMPARE(ctl({"put", game}, &out), 0);
    QCOMPARE(out, QByteArray("Stored game.dsk (768 bytes) in the library\n"));
    QCOMPARE(ctl({"put", game}, &out), 0);
    QCOMPARE(out, QByteArray("game.dsk is in the library already, with the same bytes\n"));
    QCOMPARE(ctl({"put", game, "other.dsk"}, &out), 0);
    QCOMPARE(out, QByteArray("Stored other.dsk (768 bytes) in the library\n"));
    // A hard disk's size, far within the default limit.
    const QString large = home_->path() + "/large.dsk";
    writeFile(large, QByteArray(3 << 20, 'l'));
    QCOMPARE(ctl({"put", large}, &out, &err), 0);
    QCOMPARE(out, QByteArray("Stored large.dsk (3145728 bytes) in the library\n"));
    QCOMPARE(QFileInfo(library_ + "/large.dsk").size(), 3 << 20);
    const QString copy = home_->path() + "/copy.dsk";
    QCOMPARE(ctl({"get", "game.dsk", copy}, &out), 0);
    QCOMPARE(out, "Saved game.dsk to " + copy.toUtf8() + " (768 bytes)\n");
    QCOMPARE(ctl({"get", "game.dsk", "-"}, &out), 0); // to a pipe: the image itself
    QCOMPARE(out, QByteArray(768, 'g'));
    // Local names that are not UTF-8 keep their bytes both ways (the shell passes them as
    // they are; QProcess would encode them).
    const QByteArray dir = QFile::encodeName(home_->path());
    writeFile(home_->path() + "/seed", QByteArray(512, 'l'));
    QVERIFY(::rename((dir + "/seed").constData(), (dir + "/caf\xE9.dsk").constData()) == 0);
    QProcess shell;
    shell.start("/bin/sh", {"-c",
                            "\"$0\" ctl --config \"$1\" put \"$2/$(printf 'caf\\351.dsk')\" && "
                            "\"$0\" ctl --config \"$1\" get \"$(printf 'caf\\351.dsk')\" "
                            "\"$2/$(printf 'back\\351.dsk')\"",
                            HALVEX_BIN, ini_, home_->path()});
    QVERIFY(shell.waitForFinished(30000));
    QVERIFY2(shell.exitCode() == 0, shell.readAllStandardError().constData());
    QFile back;
    const int backFd = ::open((dir + "/back\xE9.dsk").constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(backFd >= 0 && back.open(backFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    QCOMPARE(back.readAll(), QByteArray(512, 'l'));
    for (const QByteArray& name : {dir + "/caf\xE9.dsk", dir + "/back\xE9.dsk",
                                   QFile::encodeName(library_) + "/caf\xE9.dsk"})
        QVERIFY(::unlink(name.constData()) == 0); // beyond QTemporaryDir's removal
    QCOMPARE(ctl({"rm", "other.dsk"}, &out), 0);
    QCOMPARE(out, QByteArray("Removed other.dsk from the library\n"));
    QCOMPARE(ctl({"--json", "put", game, "json.dsk"}, &out), 0);
    QVERIFY2(QJsonDocument::fromJson(out).isObject(), out.constData());
    QCOMPARE(ctl({"--json", "get", "json.dsk", copy}, &out), 0);
    QCOMPARE(QJsonDocument::fromJson(out).object()["size"].toInt(), 768);
    Pty terminal;
    QCOMPARE(ctl({"get", "game.dsk", "-"}, nullptr, &err, {}, terminal.slavePath()), 1);
    QVERIFY2(err.contains("will not write a disk image to a terminal"), err.constData());
}

// The page's address carries the key in its fragment; with a wildcard, one address per
// interface, loopback first; --qr draws the first other one.
void TestCtl::url()
{
    const int port = freePort();
    QVERIFY(start("Listen=0.0.0.0:" + QByteArray::number(port) + '\n'));
    QByteArray out, err;
    QCOMPARE(ctl({"url"}, &out, &err), 0);
    QList<QByteArray> lines = out.trimmed().split('\n');
    QStringList expected;
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            expected += QString("http://%1:%2/#key=%3").arg(a.toString()).arg(port).arg(key_);
    QCOMPARE(lines.size(), expected.size());
    QCOMPARE(lines[0], "http://127.0.0.1:" + QByteArray::number(port) + "/#key=" + key_);
    for (const QByteArray& line : lines)
        QVERIFY2(expected.contains(QString::fromUtf8(line)), line.constData());

    QCOMPARE(ctl({"url", "--qr"}, &out, &err), 0);
    const qsizetype blank = out.indexOf("\n\n");
    QVERIFY(blank > 0);
    QCOMPARE(out.left(blank + 1).trimmed().split('\n'), lines);
    const QByteArray target = lines.size() > 1 ? lines[1] : lines[0];
    if (QStandardPaths::findExecutable("zbarimg").isEmpty())
        QSKIP("zbarimg (zbar-tools, scripts/install-deps.sh) is not installed");
    QTemporaryDir dir;
    QVERIFY(terminalPicture(out.mid(blank + 2)).save(dir.filePath("url.png")));
    QCOMPARE(decodeQr(dir.filePath("url.png")), target);
}

// The round trip of a program made on this computer: onto a new disk with one command, into
// a drive with another, and the CoCo finds its bytes in the granules the directory names.
// Then the file read back, listed, renamed and removed; writes refused while in a drive.
void TestCtl::ctlFiles()
{
    QVERIFY(start("Listen=127.0.0.1:" + QByteArray::number(freePort()) + '\n'));
    const QByteArray code = halvex::test::machineCode(3000);
    const QString game = home_->path() + "/GAME.BIN";
    writeFile(game, code);
    QByteArray out, err;
    QCOMPARE(ctl({"new", "work.dsk", "--format", "decb"}), 0);
    QCOMPARE(ctl({"add", "work.dsk", game}, &out, &err), 0);
    QVERIFY2(out.startsWith("Stored GAME.BIN on work.dsk (3000 bytes, machine language); ") &&
                 out.endsWith(" bytes free\n"),
             out.constData() + err);
    QCOMPARE(ctl({"add", "work.dsk", game}, &out, &err), 1); // there already
    QCOMPARE(ctl({"insert", "1", "work.dsk"}), 0);

    // The CoCo's DOS: the directory entry names the first granule, the table the rest.
    namespace decb = halvex::decb;
    const QByteArray table = readSector(1, int(decb::kGranuleTableLsn));
    const QByteArray directory = readSector(1, int(decb::kFirstDirectoryLsn));
    QCOMPARE(directory.left(11), QByteArray("GAME    BIN"));
    QCOMPARE(int(uchar(directory[11])), 2);
    const int first = uchar(directory[13]);
    const int next = uchar(table[first]);
    QVERIFY(next < decb::kGranules);
    QCOMPARE(int(uchar(table[next])), 0xC0 + 3); // 696 bytes: three sectors of the second
    QCOMPARE((uchar(directory[14]) << 8) | uchar(directory[15]), 3000 - 2304 - 2 * 256);
    QByteArray read;
    for (int s = 0; s < decb::kSectorsPerGranule; ++s)
        read += readSector(1, int(decb::granuleLsn(first)) + s);
    for (int s = 0; s < 3; ++s)
        read += readSector(1, int(decb::granuleLsn(next)) + s);
    QCOMPARE(read.left(code.size()), code);

    // Read out while in the drive; written only after the eject.
    QCOMPARE(ctl({"cat", "work.dsk", "game.bin"}, &out), 0);
    QCOMPARE(out, code);
    QCOMPARE(ctl({"cat", "1", "GAME.BIN"}, &out), 0);
    QCOMPARE(out, code);
    QCOMPARE(ctl({"del", "work.dsk", "GAME.BIN"}, &out, &err), 1);
    QCOMPARE(err, "halvex ctl: eject it first: the CoCo keeps its own copy of this disk's table\n");
    QCOMPARE(ctl({"del", "1", "GAME.BIN"}, &out, &err), 1);
    QVERIFY2(err.contains("eject it first"), err.constData());
    QCOMPARE(ctl({"eject", "1"}), 0);

    // A program typed on this computer, stored as BASIC text with the CoCo's line ends.
    const QString typed = home_->path() + "/typed.txt";
    writeFile(typed, "10 PRINT \"HI\"\n20 END\n");
    QCOMPARE(ctl({"add", "work.dsk", typed, "--as", "hi.bas"}, &out, &err), 0);
    QVERIFY2(out.contains("HI.BAS") && out.contains("BASIC program, ASCII"), out.constData());
    QCOMPARE(ctl({"cat", "work.dsk", "HI.BAS"}, &out), 0);
    QCOMPARE(out, "10 PRINT \"HI\"\r20 END\r");
    const QString tokenized = home_->path() + "/hello";
    writeFile(tokenized, halvex::test::tokenizedHello());
    QCOMPARE(ctl({"add", "work.dsk", tokenized, "--as", "HELLO.BAS", "--type", "basic"}), 0);
    QCOMPARE(ctl({"list", "work.dsk", "HELLO.BAS"}, &out), 0);
    QCOMPARE(out, halvex::test::kHelloListing);
    QCOMPARE(ctl({"add", "work.dsk", typed, "--as", "BAD:NAME"}, &out, &err), 1);
    QVERIFY2(!err.isEmpty(), err.constData());

    // get: a file of the disk with two words when the image holds one of that name.
    QVERIFY(QDir(home_->path()).mkdir("out"));
    QProcess get;
    get.setWorkingDirectory(home_->path() + "/out");
    get.start(HALVEX_BIN, {"ctl", "--config", ini_, "get", "work.dsk", "GAME.BIN"});
    QVERIFY(get.waitForFinished(30000));
    QCOMPARE(get.exitCode(), 0);
    QFile saved(home_->path() + "/out/GAME.BIN");
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), code);
    QCOMPARE(ctl({"get", "work.dsk", "HI.BAS", home_->path() + "/hi.txt"}), 0);
    QCOMPARE(QFileInfo(home_->path() + "/hi.txt").size(), 21);
    // ... and the image itself when it holds none.
    QCOMPARE(ctl({"get", "work.dsk", home_->path() + "/copy.dsk"}), 0);
    QCOMPARE(QFileInfo(home_->path() + "/copy.dsk").size(), decb::kDiskBytes);

    QCOMPARE(ctl({"rename", "work.dsk", "GAME.BIN", "LOADER.BIN"}, &out), 0);
    QCOMPARE(out, "Renamed GAME.BIN to LOADER.BIN on work.dsk\n");
    QCOMPARE(ctl({"cat", "work.dsk", "GAME.BIN"}, &out, &err), 1);
    QCOMPARE(ctl({"del", "work.dsk", "LOADER.BIN"}, &out), 0);
    QVERIFY2(out.startsWith("Removed LOADER.BIN from work.dsk; "), out.constData());
    QCOMPARE(ctl({"cat", "work.dsk", "LOADER.BIN"}), 1);
}

void TestCtl::ctlUsageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("problem");
    QTest::newRow("no command") << QStringList{} << QByteArray("no command");
    QTest::newRow("unknown command")
        << QStringList{"frobnicate"} << QByteArray("unknown command \"frobnicate\"");
    QTest::newRow("unknown option")
        << QStringList{"--frob", "status"} << QByteArray("unknown option \"--frob\"");
    QTest::newRow("too many arguments")
        << QStringList{"eject", "0", "1"} << QByteArray("wrong number of arguments for \"eject\"");
    QTest::newRow("too few arguments")
        << QStringList{"insert", "0"} << QByteArray("wrong number of arguments for \"insert\"");
    for (const char* drive : {"4", "-1", "a"})
        QTest::addRow("drive %s", drive)
            << QStringList{"insert", drive, "x.dsk"}
            << "there is no drive \"" + QByteArray(drive) + "\"; the drives are 0 to 3";
    QTest::newRow("protect word") << QStringList{"protect", "0", "maybe"}
                                  << QByteArray("protect takes on or off");
    QTest::newRow("logging word") << QStringList{"logging", "maybe"}
                                  << QByteArray("logging takes on or off");
    QTest::newRow("port word") << QStringList{"port", "usb"}
                               << QByteArray("no port \"usb\": a number, tcp or none");
    QTest::newRow("machine 4") << QStringList{"machine", "4"}
                               << QByteArray("machine takes 1, 2 or 3");
    QTest::newRow("add: unknown type") << QStringList{"add", "a.dsk", "x.bin", "--type", "exe"}
                                       << QByteArray("--type takes basic, data, ml or text");
    QTest::newRow("--as without add")
        << QStringList{"cat", "a.dsk", "X.BIN", "--as", "Y.BIN"}
        << QByteArray("--as, --type, --ascii and --binary go with add");
    QTest::newRow("rename: no new name") << QStringList{"rename", "a.dsk", "X.BIN"}
                                         << QByteArray("wrong number of arguments for \"rename\"");
    QTest::newRow("get: five words") << QStringList{"get", "a.dsk", "X.BIN", "x", "y"}
                                     << QByteArray("wrong number of arguments for \"get\"");
    QTest::newRow("--pdf with another command") << QStringList{"status", "--pdf", "x.pdf"}
                                                << QByteArray("--pdf and --last go with printer");
    QTest::newRow("--last without --pdf")
        << QStringList{"printer", "--last"} << QByteArray("--last goes with --pdf");
    QTest::newRow("--pdf and --follow")
        << QStringList{"printer", "--pdf", "x.pdf", "--follow"}
        << QByteArray("--pdf takes a file (or -) and does not follow");
}

// A command line that is wrong says what is wrong, shows the usage and exits 2, whether
// the server runs or not, and sends nothing.
void TestCtl::ctlUsageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, problem);
    QVERIFY(start("Listen=127.0.0.1:" + QByteArray::number(freePort()) + '\n'));
    for (const bool running : {true, false}) {
        if (!running) {
            QVERIFY(halvex_->terminate());
            halvex_.reset();
        }
        QByteArray out, err;
        QCOMPARE(ctl(args, &out, &err), 2);
        QVERIFY2(err.startsWith("halvex ctl: " + problem + "\nusage: halvex ctl "),
                 err.constData());
        QCOMPARE(out, QByteArray());
    }
}

void TestCtl::ctlCommands()
{
    QVERIFY(start("Listen=127.0.0.1:" + QByteArray::number(freePort()) + "\nMaxUpload=100000\n"));
    const QString file = home_->path() + "/game.dsk";
    writeFile(file, QByteArray(768, 'g'));
    QByteArray out;
    // One command from a downloaded file to the CoCo reading it.
    QCOMPARE(ctl({"insert", "0", file}, &out), 0);
    QCOMPARE(readSector(0, 2), QByteArray(256, 'g'));
    QCOMPARE(ctl({"insert", "0", file}), 0); // the same image again: nothing to upload
    QCOMPARE(ctl({"--json", "status"}, &out), 0);
    QCOMPARE(
        QJsonDocument::fromJson(out).object()["drives"].toArray()[0].toObject()["image"].toString(),
        "game.dsk");
    QCOMPARE(ctl({"images"}, &out), 0);
    QVERIFY(out.startsWith("game.dsk\t768"));
    QCOMPARE(ctl({"rm", "game.dsk"}), 1); // in a drive
    writeFile(file, QByteArray(768, 'h'));
    QCOMPARE(ctl({"put", file}), 1); // a different image of that name
    QCOMPARE(ctl({"protect", "0", "on"}), 0);
    QCOMPARE(ctl({"eject", "0"}), 0);
    QCOMPARE(ctl({"put", file, "--replace"}), 0);
    QCOMPARE(ctl({"get", "game.dsk", home_->path() + "/back.dsk"}), 0);
    QFile back(home_->path() + "/back.dsk");
    QVERIFY(back.open(QIODevice::ReadOnly));
    QCOMPARE(back.readAll(), QByteArray(768, 'h'));
    QCOMPARE(ctl({"new", "empty.dsk"}), 0);
    QCOMPARE(ctl({"machine", "1"}), 0);
    // The status as the window shows it: the statistics by their labels, top to bottom.
    // They are handed over at the next interval, not with the reply: the read above shows
    // once they have come.
    const QByteArray lastRead("\nLast OpCode: OP_READ\nLast LSN: 2\nSectors Read: ");
    int status = 0;
    for (const QDeadlineTimer deadline(20000); (status = ctl({"status"}, &out)) == 0 &&
                                               !out.contains(lastRead) && !deadline.hasExpired();)
        QTest::qWait(20);
    QCOMPARE(status, 0);
    QVERIFY2(out.contains(lastRead), out.constData());
    // The emulator link's port names its address.
    QCOMPARE(ctl({"port", "tcp"}), 0);
    QCOMPARE(ctl({"--json", "status"}, &out), 0);
    QCOMPARE(QJsonDocument::fromJson(out).object()["port"].toObject()["device"].toString(),
             QString("127.0.0.1:%1").arg(tcpPort_));
    QCOMPARE(ctl({"port", "none"}), 0);
    QCOMPARE(ctl({"url"}, &out), 0);
    QCOMPARE(out.trimmed(), "http://127.0.0.1:" + QByteArray::number(port_) + "/#key=" + key_);
    QCOMPARE(ctl({"insert", "9", "x"}), 2);
    QCOMPARE(ctl({"frobnicate"}), 2);
    QCOMPARE(ctl({"rm", "nothing.dsk"}), 1);
    QVERIFY(halvex_->terminate());
    halvex_.reset();
    QCOMPARE(ctl({"status"}), 3);
}

// This run's printer output as PDF pages: GET /printer.pdf (?from=last: the last flush),
// and halvex ctl printer --pdf into a file or a pipe, never onto a terminal; the paper of
// [Printer] Paper= as the file says now, an unknown value the locale's.
void TestCtl::printerPdf()
{
    QVERIFY(start("Listen=127.0.0.1:" + QByteArray::number(freePort()) +
                  "\n[Printer]\nPaper=Letter\n"));
    const auto printAndFlush = [&](const QByteArray& text, const QByteArray& shown) {
        QByteArray wire;
        for (char c : text)
            wire.append(char(0x50)).append(c);
        if (!pty_->writeAll(wire.append(char(0x46))))
            return false;
        return QTest::qWaitFor(
            [&] {
                const auto r = client().Get("/api/v1/printer");
                return r && QJsonDocument::fromJson(QByteArray::fromStdString(r->body))
                                .object()["text"]
                                .toString()
                                .endsWith(QString::fromLatin1(shown));
            },
            10000);
    };
    QVERIFY(printAndFlush("10 FIRST\r", "10 FIRST\n"));
    QVERIFY(printAndFlush("\x0c"
                          "20 SECOND\r",
                          "\x0c"
                          "20 SECOND\n"));

    const QString file = home_->path() + "/out.pdf";
    QByteArray out, err;
    QCOMPARE(ctl({"printer", "--pdf", file}, &out), 0);
    QVERIFY2(out.startsWith("Saved the printer output to " + file.toUtf8() + " ("),
             out.constData());
    QCOMPARE(halvex::test::pdfSummary(file), QByteArray("pages=2 10 FIRST 20 SECOND"));
    QVERIFY(halvex::test::pdfInfo(file, "Page size").endsWith("(letter)"));
    QCOMPARE(ctl({"printer", "--pdf", file, "--last"}), 0);
    QCOMPARE(halvex::test::pdfSummary(file), QByteArray("pages=1 20 SECOND"));
    QCOMPARE(ctl({"printer", "--pdf", "-"}, &out), 0);
    QVERIFY(out.startsWith("%PDF-") && out.trimmed().endsWith("%%EOF"));
    Pty terminal;
    QVERIFY(terminal.ok());
    QCOMPARE(ctl({"printer", "--pdf", "-"}, nullptr, &err, {}, terminal.slavePath()), 1);
    QVERIFY2(err.contains("will not write a PDF to a terminal"), err.constData());

    auto r = client().Get("/api/v1/printer.pdf");
    QVERIFY(r);
    QCOMPARE(r->status, 200);
    QCOMPARE(r->get_header_value("Content-Type"), std::string("application/pdf"));
    QVERIFY(r->get_header_value("Content-Disposition").starts_with("attachment"));
    r = client().Get("/api/v1/printer.pdf?from=2");
    QVERIFY(r);
    QCOMPARE(r->status, 400);

    // Another paper by a hand edit, taken at the next document; an unknown one is A4 here
    // (the tests' locale is C).
    QFile ini(ini_);
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray text = ini.readAll();
    ini.close();
    QVERIFY(text.contains("Paper=Letter"));
    writeFile(ini_, QByteArray(text).replace("Paper=Letter", "Paper=Tabloid"));
    QCOMPARE(ctl({"printer", "--pdf", file}), 0);
    QVERIFY(halvex::test::pdfInfo(file, "Page size").endsWith("(A4)"));
}

// A zip file as it comes from the web: one command from the archive to the CoCo reading
// its image; with several images, the one named by --member, and a list without it.
void TestCtl::ctlZip()
{
    QVERIFY(start("Listen=127.0.0.1:" + QByteArray::number(freePort()) + "\nMaxUpload=100000\n"));
    QByteArray image(768, 0);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 31 + 7);
    const QString game = home_->path() + "/game.zip";
    QVERIFY(makeZip(game, {{"GAME/", {}, ZipEntry::Folder}, {"GAME/Game.DSK", image}}));
    QByteArray out, err;
    QCOMPARE(ctl({"insert", "0", game}, &out, &err), 0);
    QCOMPARE(readSector(0, 1), image.mid(256, 256));
    QCOMPARE(ctl({"insert", "0", game}), 0); // again: the library holds these bytes

    const QString two = home_->path() + "/two";
    QVERIFY(makeZip(two, {{"a.dsk", QByteArray(256, 'a')}, {"b.dsk", QByteArray(256, 'b')}}));
    QCOMPARE(ctl({"insert", "1", two}, &out, &err), 1);
    QCOMPARE(out, "a.dsk\nb.dsk\n");
    QVERIFY2(err.contains("--member"), err.constData());
    QCOMPARE(ctl({"insert", "1", two, "--member", "c.dsk"}, &out, &err), 1);
    QVERIFY2(err.contains("no image named \"c.dsk\""), err.constData());
    QCOMPARE(ctl({"images"}, &out), 0);
    QVERIFY2(!out.contains("a.dsk"), out.constData()); // nothing uploaded without a choice
    QCOMPARE(ctl({"insert", "1", two, "--member", "b.dsk"}), 0);
    QCOMPARE(readSector(1, 0), QByteArray(256, 'b'));
    QCOMPARE(ctl({"insert", "1", home_->path() + "/nothing.dsk", "--member", "b.dsk"}), 2);

    QVERIFY(makeZip(two, {{"c.dsk", "c"}, {"d.dsk", "d"}}));
    QCOMPARE(ctl({"put", two}, &out), 0);
    QCOMPARE(out, "Stored c.dsk, d.dsk from two in the library\n"
                  "These disks can become a set: halvex ctl set save two --drive 0 c.dsk d.dsk\n");
    const QString bomb = home_->path() + "/bomb.zip";
    QVERIFY(makeZip(bomb, {{"bomb.dsk", QByteArray(5000000, '\0')}}));
    QCOMPARE(ctl({"put", bomb}, &out, &err), 1);
    QVERIFY2(err.contains("more than the limit"), err.constData());
    QCOMPARE(ctl({"insert", "2", bomb}, &out, &err), 1);
    QCOMPARE(ctl({"images"}, &out), 0);
    QVERIFY2(!out.contains("bomb"), out.constData());
}

QTEST_GUILESS_MAIN(TestCtl)
#include "tst_ctl.moc"
