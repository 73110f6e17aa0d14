// Images fetched from links by the real program (headless), from a Python server on
// loopback: what reaches the library, what is refused and why, the bounds on redirects,
// size and stalls, progress, cancelling, and the CoCo reading a fetched image.
#include "../e2e/HalvexProcess.h"
#include "ControlTesting.h"
#include "Fakes.h"
#include "KeyedClient.h"
#include "Pty.h"
#include "server/SettingsLock.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <vector>

using halvex::test::bytes;
using halvex::test::Halvex;
using halvex::test::Pty;

using halvex::test::freePort;
using halvex::test::keyedClient;

namespace {

// The texts expected in fetches_data() spell 200000 and 200001 out, so a change here has to be
// made there as well.
constexpr int kLimit = 200000; // the test's MaxUpload, as fetch_server.py knows it

// The server's image: byte i is (i * 7 + i / 256) & 0xff.
QByteArray image()
{
    // 630 sectors of 256 bytes, small enough to pass kLimit.
    QByteArray b(161280, 0);
    // The i / 256 term tells the sectors apart: 7 * 256 is a multiple of 256, so i * 7 alone would
    // repeat in each sector. Sector 3 starts with (768 * 7 + 3) & 0xff = 3, sector 629 with 629 &
    // 0xff = 117.
    for (int i = 0; i < b.size(); ++i)
        b[i] = char((i * 7 + i / 256) & 0xff);
    return b;
}

} // namespace

// The web server and the halvex process are started once in initTestCase() and shared by the
// tests, which reach the program through ctl() or client(). What a test leaves in drive 1 or the
// library would show up in the next one, so cleanup() clears both.
class TestFetch final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void fetches_data();
    void fetches();
    void insertAndRead();
    void progressOnTerminal();
    void cancel();
    void events();

private:
    // Runs "halvex ctl" on the test's settings file and gives its exit code; out and err may be
    // left null when the texts do not matter.
    int ctl(const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr);
    QString link(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(webPort_).arg(path);
    }
    httplib::Client client();
    // Every file of the library, hidden ones too.
    QStringList libraryFiles() const
    {
        // Hidden and System widen the listing, so a leftover temporary file makes a comparison
        // with the expected names fail.
        return QDir(library_).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    QProcess web_;
    int webPort_ = 0;
    int notTlsPort_ = 0; // answers plain text to a TLS handshake
    std::unique_ptr<Pty> pty_;
    std::unique_ptr<QTemporaryDir> home_;
    // Declared after the terminal and the home folder, so it is destroyed before them when a
    // failed start leaves it running.
    std::unique_ptr<Halvex> halvex_;
    QString ini_, library_;
    QByteArray key_;
    int port_ = 0;
};

void TestFetch::initTestCase()
{
    // The server's stderr goes straight to the test's own, which leaves its stdout to carry just
    // the two port lines read below.
    web_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    web_.start("python3", {QFINDTESTDATA("fetch_server.py")});
    // The result of waitForReadyRead() is dropped; what counts is two whole lines in the buffer.
    // peek() leaves them there for the readLine() calls.
    QVERIFY(QTest::qWaitFor(
        [&] { return web_.waitForReadyRead(100), web_.peek(64).count('\n') >= 2; }, 10000));
    // The order is fixed: the web port first, then the port without TLS. toInt() gives 0 for
    // anything that is no number, which the checks catch.
    webPort_ = web_.readLine().trimmed().toInt();
    QVERIFY(webPort_ > 0);
    notTlsPort_ = web_.readLine().trimmed().toInt();
    QVERIFY(notTlsPort_ > 0);

    pty_ = std::make_unique<Pty>();
    home_ = std::make_unique<QTemporaryDir>();
    QVERIFY(pty_->ok() && home_->isValid());
    library_ = home_->path() + "/library";
    ini_ = home_->path() + "/halvex.ini";
    QFile ini(ini_);
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // COM1 is the slave end of the terminal on which insertAndRead() later asks for sectors.
    // FetchTimeout=2 is the "2 seconds" of the stalled row, and MaxUpload is the limit the size
    // rows probe.
    ini.write(QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Library]\nFolder=%2\n[Control]\n"
                      "Listen=127.0.0.1:%3\nMaxUpload=%4\nFetchTimeout=2\n")
                  .arg(pty_->slavePath(), library_)
                  .arg(freePort())
                  .arg(kLimit)
                  .toUtf8());
    // Closing flushes the buffered text, so the program started next finds the whole file.
    ini.close();
    halvex_ = std::make_unique<Halvex>(home_->path(), QStringList{"--headless", "--config", ini_});
    // Port and key come from what the running program publishes, so no request can be made before
    // this returns.
    const halvex::test::PublishedControl control =
        halvex::test::waitForControl(home_->path(), ini_);
    QVERIFY(control.published && control.port > 0 && !control.key.isEmpty());
    key_ = control.key;
    port_ = control.port;
}

void TestFetch::cleanupTestCase()
{
    // Null when initTestCase() failed before it got to starting the program.
    if (halvex_)
        QVERIFY(halvex_->terminate());
    halvex_.reset();
    web_.kill();
    web_.waitForFinished();
}

// Each case starts from an empty library.
void TestFetch::cleanup()
{
    // Ejected first, so that the drive does not hold an image whose file is then deleted. The exit
    // code is ignored, since a case may have put nothing in the drive.
    ctl({"eject", "1"});
    for (const QString& f : libraryFiles())
        QFile::remove(library_ + '/' + f);
}

httplib::Client TestFetch::client()
{
    return keyedClient(port_, key_);
}

int TestFetch::ctl(const QStringList& args, QByteArray* out, QByteArray* err)
{
    return halvex::test::runCtl(HALVEX_BIN, ini_, args, out, err);
}

void TestFetch::fetches_data()
{
    QTest::addColumn<QString>("url"); // a path on the test's server, or a whole link
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QByteArray>("said"); // part of the message on stderr, or of stdout
    QTest::addColumn<QString>("stored");  // the library's one file after it, or none
    QTest::addColumn<QByteArray>("bytes");

    const QByteArray img = image();
    QTest::newRow("plain image") << "/plain.dsk" << QStringList() << 0
                                 << QByteArray("Fetched plain.dsk (161280 bytes)") << "plain.dsk"
                                 << img;
    QTest::newRow("a name given") << "/plain.dsk" << QStringList{"--name", "game.dsk"} << 0
                                  << QByteArray("Fetched game.dsk") << "game.dsk" << img;
    QTest::newRow("the server's file name")
        << "/download" << QStringList() << 0 << QByteArray("Fetched named.dsk") << "named.dsk"
        << img;
    // This row and the next stand on both sides of the bound: five redirects are followed, a sixth
    // ends the fetch. The stored name is that of the final link, not the "5" this one ends in.
    QTest::newRow("5 redirects") << "/redirect/5" << QStringList() << 0
                                 << QByteArray("Fetched plain.dsk") << "plain.dsk" << img;
    QTest::newRow("6 redirects") << "/redirect/6" << QStringList() << 1
                                 << QByteArray("redirects more than 5 times") << QString()
                                 << QByteArray();
    QTest::newRow("redirect to ftp")
        << "/to-ftp" << QStringList() << 1
        << QByteArray("redirects to ftp://127.0.0.1/plain.dsk, which is not an http or https")
        << QString() << QByteArray();
    QTest::newRow("404") << "/missing.dsk" << QStringList() << 1
                         << QByteArray("The server answered HTTP 404 Not Found") << QString()
                         << QByteArray();
    QTest::newRow("stalled") << "/stall.dsk" << QStringList() << 1
                             << QByteArray("The transfer stalled: no data for 2 seconds")
                             << QString() << QByteArray();
    // One byte past the limit, and refused on the header's word: the message quotes the announced
    // size.
    QTest::newRow("Content-Length over the limit")
        << "/over.dsk" << QStringList() << 1
        << QByteArray("too large: the server says 200001 bytes, more than the limit of 200000")
        << QString() << QByteArray();
    // Only the bytes the Content-Length says are taken, though more than the limit follow.
    QTest::newRow("body longer than its length")
        << "/long.dsk" << QStringList() << 0 << QByteArray("Fetched long.dsk (161280 bytes)")
        << "long.dsk" << img;
    // Here and in the next row no size is announced, so the limit can be noticed only while
    // counting what arrives, and the message has no size to quote.
    QTest::newRow("chunks past the limit")
        << "/chunked.dsk" << QStringList() << 1
        << QByteArray("too large: more than the limit of 200000 bytes") << QString()
        << QByteArray();
    QTest::newRow("no length, past the limit")
        << "/unbounded.dsk" << QStringList() << 1
        << QByteArray("too large: more than the limit of 200000 bytes") << QString()
        << QByteArray();
    // The limit itself is allowed: 200000 bytes pass where 200001 do not.
    QTest::newRow("no length, the limit exactly")
        << "/exact.dsk" << QStringList() << 0 << QByteArray("Fetched exact.dsk (200000 bytes)")
        << "exact.dsk" << QByteArray(kLimit, 0);
    // The image is unpacked and takes the name it has inside the archive; real.zip itself must not
    // stay in the library.
    QTest::newRow("zip archive") << "/real.zip" << QStringList() << 0
                                 << QByteArray("Fetched inzip.dsk") << "inzip.dsk" << img;
    QTest::newRow("damaged zip archive")
        << "/game.zip" << QStringList() << 1
        << QByteArray("The archive is damaged or is no zip archive") << QString() << QByteArray();
    QTest::newRow("no file name") << "/" << QStringList() << 1 << QByteArray("no usable file name")
                                  << QString() << QByteArray();
    // The .invalid domain is reserved and does not resolve, so the row needs no network.
    QTest::newRow("host not found")
        << "http://no-such-host.invalid/game.dsk" << QStringList() << 1
        << QByteArray("Host not found: no-such-host.invalid") << QString() << QByteArray();
    // fetches() puts notTlsPort_ in place of %1. The expected text stops after the colon, because
    // the reason that follows comes from the TLS side.
    QTest::newRow("TLS failure") << "https://127.0.0.1:%1/game.dsk" << QStringList() << 1
                                 << QByteArray("TLS failure with 127.0.0.1: ") << QString()
                                 << QByteArray();
    QTest::newRow("not http") << "ftp://127.0.0.1/game.dsk" << QStringList() << 1
                              << QByteArray("\"url\" must be an http or https link") << QString()
                              << QByteArray();
    QTest::newRow("a name refused")
        << "/plain.dsk" << QStringList{"--name", ".hidden"} << 1
        << QByteArray("cannot start with \".\"") << QString() << QByteArray();
    // Exit code 2 here, where the other refusals of the table give 1.
    QTest::newRow("no such drive")
        << "/plain.dsk" << QStringList{"--insert", "4"} << 2
        << QByteArray("there is no drive \"4\"") << QString() << QByteArray();
}

void TestFetch::fetches()
{
    QFETCH(QString, url);
    QFETCH(QStringList, options);
    QFETCH(int, exit);
    QFETCH(QByteArray, said);
    QFETCH(QString, stored);
    QFETCH(QByteArray, bytes);
    QByteArray out, err;
    // Just the TLS row has the marker; arg() on a link without one would print a warning.
    if (url.contains("%1"))
        url = url.arg(notTlsPort_);
    const int status =
        ctl(QStringList{"fetch", url.startsWith('/') ? link(url) : url} + options, &out, &err);
    // The message is looked for on stdout after success and on stderr after failure. This comes
    // before the exit code is compared, so an unexpected result shows both outputs.
    QVERIFY2((status == 0 ? out : err).contains(said), (out + err).constData());
    QCOMPARE(status, exit);
    // Nothing else is left in the library, hidden files included.
    QCOMPARE(libraryFiles(), stored.isEmpty() ? QStringList() : QStringList{stored});
    if (!stored.isEmpty()) {
        QFile f(library_ + '/' + stored);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == bytes);
    }
}

// One command from a link to the CoCo reading the image; a name taken is refused.
void TestFetch::insertAndRead()
{
    QByteArray out, err;
    QCOMPARE(ctl({"fetch", link("/plain.dsk"), "--insert", "1"}, &out, &err), 0);
    // Compared whole, so progress drawn into a pipe would fail here.
    QCOMPARE(out, QByteArray("Fetched plain.dsk (161280 bytes) into the library and drive 1\n"));
    const QByteArray img = image();
    // The first sector, one near the start and the last: 161280 / 256 = 630 sectors, so 629 covers
    // bytes 161024 to 161279.
    for (const int lsn : {0, 3, 629})
        QCOMPARE(halvex::test::readSectorOver(*pty_, 1, lsn), img.mid(lsn * 256, 256));
    // The link ends in "2" but leads to plain.dsk, so the clash is found under the name the
    // redirects end at.
    QCOMPARE(ctl({"fetch", link("/redirect/2")}, &out, &err), 1);
    QVERIFY2(err.contains("An image named \"plain.dsk\" is in the library already"),
             err.constData());
    QCOMPARE(libraryFiles(), QStringList{"plain.dsk"});
}

// On a terminal, ctl draws the bytes as they come against the total.
void TestFetch::progressOnTerminal()
{
    // A second terminal, apart from pty_, which is the CoCo's line. As ctl's stdout it makes ctl
    // draw its progress.
    Pty terminal;
    QVERIFY(terminal.ok());
    QProcess p;
    p.setStandardOutputFile(terminal.slavePath());
    p.start(HALVEX_BIN, QStringList{"ctl", "--config", ini_, "fetch", link("/slow.dsk")});
    QByteArray shown;
    QVERIFY(terminal.pump(
        shown, [&] { return shown.contains("Fetched slow.dsk (2048 bytes)"); }, 20000));
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    // Some line between nothing and all of it, with its bar part filled.
    QVERIFY2(shown.contains("#] 2048 / 2048 bytes"), shown.constData());
    // Each redraw starts with a carriage return. The bar must hold at least one # and then at
    // least one space, so neither an empty nor a full bar matches.
    QRegularExpression between(R"(\r\[#+ +\] (\d+) / 2048 bytes)");
    QVERIFY2(between.match(QString::fromLatin1(shown)).hasMatch(), shown.constData());
}

// Ctrl+C in ctl, and DELETE through the API: the fetch ends, and leaves nothing behind.
void TestFetch::cancel()
{
    QProcess p;
    p.start(HALVEX_BIN, QStringList{"ctl", "--config", ini_, "fetch", link("/slow.dsk")});
    QVERIFY(p.waitForStarted());
    // Gives ctl time to start the fetch, while slow.dsk must still be arriving when the signal
    // comes.
    QTest::qWait(900);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(10000));
    // 128 + 2, the shell's convention for a program ended by SIGINT.
    QCOMPARE(p.exitCode(), 130);
    QVERIFY(p.readAllStandardError().contains("the fetch was cancelled"));
    QCOMPARE(libraryFiles(), QStringList());

    httplib::Client c = client();
    const std::string body =
        QJsonDocument(QJsonObject{{"url", link("/slow.dsk")}}).toJson().toStdString();
    auto started = c.Post("/api/v1/images/fetch", body, "application/json");
    QVERIFY(started);
    // 202 means accepted: the answer comes while the fetch still runs, and its id is the handle
    // for asking and cancelling.
    QCOMPARE(started->status, 202);
    const int id =
        QJsonDocument::fromJson(QByteArray::fromStdString(started->body)).object()["id"].toInt();
    const std::string path = "/api/v1/images/fetch/" + std::to_string(id);
    QTest::qWait(400);
    auto cancelled = c.Delete(path);
    QVERIFY(cancelled);
    QCOMPARE(cancelled->status, 200);
    // A cancelled fetch can still be asked about; fewer than 2048 bytes show that it stopped
    // midway.
    auto state = c.Get(path);
    QVERIFY(state);
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(state->body)).object();
    QCOMPARE(o["state"].toString(), "cancelled");
    QVERIFY(o["bytes"].toDouble() < 2048);
    QCOMPARE(libraryFiles(), QStringList());
    // At most 4 at a time: a fifth is refused until one ends.
    std::vector<int> running;
    for (int i = 0; i < 4; ++i) {
        // Names run0.dsk to run3.dsk keep the fetches from clashing, so the refusal of the fifth,
        // which would be slow.dsk, is down to the number running.
        const std::string named = QJsonDocument(QJsonObject{{"url", link("/slow.dsk")},
                                                            {"name", QString("run%1.dsk").arg(i)}})
                                      .toJson()
                                      .toStdString();
        auto r = c.Post("/api/v1/images/fetch", named, "application/json");
        QVERIFY(r);
        QCOMPARE(r->status, 202);
        running.push_back(
            QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object()["id"].toInt());
    }
    auto fifth = c.Post("/api/v1/images/fetch", body, "application/json");
    QVERIFY(fifth);
    QCOMPARE(fifth->status, 429);
    // Ending all four frees their places for events() and keeps late files out of the library.
    for (const int n : running)
        QCOMPARE(c.Delete("/api/v1/images/fetch/" + std::to_string(n))->status, 200);
    QCOMPARE(libraryFiles(), QStringList());
    auto none = c.Delete("/api/v1/images/fetch/99999");
    QVERIFY(none);
    QCOMPARE(none->status, 404);
}

// The fetch events: progress with the total, then the end with all of it.
void TestFetch::events()
{
    // Following starts before the fetch, with a moment to connect, so that the early events are
    // not missed.
    halvex::test::EventFollower follower(port_, key_);
    QTest::qWait(300);
    httplib::Client c = client();
    const std::string body =
        QJsonDocument(QJsonObject{{"url", link("/slow.dsk")}, {"name", "ev.dsk"}, {"insert", 1}})
            .toJson()
            .toStdString();
    auto started = c.Post("/api/v1/images/fetch", body, "application/json");
    QVERIFY(started);
    QCOMPARE(started->status, 202);
    const auto seen = [&](const char* text) { return follower.seen(text); };
    // The result is kept rather than checked at once, so that the follower is stopped first and a
    // failure can print the whole stream.
    const bool done = QTest::qWaitFor([&] { return seen("\"state\":\"done\""); }, 15000);
    follower.stop();
    const std::string stream = follower.stream();
    QVERIFY2(done, stream.c_str());
    QVERIFY(seen("event: fetch\ndata: "));
    QVERIFY(seen("\"total\":2048"));
    // The match relies on compact JSON with its keys in alphabetical order: bytes, drive, id,
    // name, state, total. The pattern below does too.
    QVERIFY(seen("\"bytes\":2048,\"drive\":1,\"id\""));
    QRegularExpression part(
        R"("bytes":(\d+),"drive":1,"id":\d+,"name":"ev.dsk","state":"running","total":2048)");
    bool between = false;
    for (auto it = part.globalMatch(QString::fromStdString(stream)); it.hasNext();) {
        const int n = it.next().captured(1).toInt();
        // One running event partway is enough: 512 of 2048 would count, 0 or 2048 would not.
        between = between || (n > 0 && n < 2048);
    }
    QVERIFY2(between, stream.c_str());
}

QTEST_GUILESS_MAIN(TestFetch)
#include "tst_fetch.moc"
