// The control API of the running program (headless), spoken to over loopback HTTP, with
// a CoCo on a pseudo-terminal that must be served throughout; and halvex ctl.
#include "../e2e/HalvexProcess.h"
#include "ControlTesting.h"
#include "Fakes.h"
#include "KeyedClient.h"
#include "Pty.h"
#include "ZipFixture.h"

#include "control/ControlApi.h"
#include "server/Server.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>

using halvex::test::bytes;
using halvex::test::Halvex;
using halvex::test::makeZip;
using halvex::test::Pty;
using halvex::test::ZipEntry;

namespace {

// Two free loopback ports, told apart: both are held while the second is chosen.
std::pair<int, int> freePorts()
{
    QTcpServer first, second;
    first.listen(QHostAddress::LocalHost, 0);
    second.listen(QHostAddress::LocalHost, 0);
    return {first.serverPort(), second.serverPort()};
}

// A raw connection to the API, for clients that misbehave.
int connectTo(int port, bool wait = true)
{
    // Without waiting the connection may still be in the listen backlog (or refused).
    const int fd = ::socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        (wait || errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QJsonValue json(const httplib::Result& r)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
}

} // namespace

class TestControlApi final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void mainPath();
    void refused_data();
    void refused();
    void hostileClients_data();
    void hostileClients();
    void pipelinedRequests();
    void uploadLimits_data();
    void uploadLimits();
    void idleMakesNoSystemCall();
    void twoProgramsOneAddress();
    void newKeyOnReload();
    void replaceRacesInsert();
    void fullDisk();
    void diskContents();
    void zipUploads();
    void eventStreamOfABurst();

private:
    // Reads sector lsn of drive over the line, as the CoCo does.
    QByteArray readSector(int drive, int lsn);
    httplib::Client client(bool withKey = true);
    // Runs halvex ctl on this test's settings file; gives its exit status.
    int ctl(const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr);
    httplib::Result postJson(const std::string& path, const QByteArray& body);

    std::unique_ptr<Pty> pty_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<Halvex> halvex_;
    QString ini_, library_, outside_;
    QByteArray key_;
    int port_ = 0;
    int tcpPort_ = 0; // the emulator link's
};

void TestControlApi::init()
{
    pty_ = std::make_unique<Pty>();
    home_ = std::make_unique<QTemporaryDir>();
    QVERIFY(pty_->ok() && home_->isValid());
    std::tie(port_, tcpPort_) = freePorts();
    library_ = home_->path() + "/library";
    outside_ = home_->path() + "/outside.dsk";
    QFile secret(outside_);
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write(QByteArray(512, 'S'));
    secret.close();
    ini_ = home_->path() + "/halvex.ini";
    QFile ini(ini_);
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(
        QString(
            "[Ports]\nCOM1=%1\nTCP=127.0.0.1:%4\n[COM]\nPort=1\n[Control]\nListen=127.0.0.1:%2\n"
            "MaxUpload=100000\n[Library]\nFolder=%3\n")
            .arg(pty_->slavePath())
            .arg(port_)
            .arg(library_)
            .arg(tcpPort_)
            .toUtf8());
    ini.close();
    halvex_ = std::make_unique<Halvex>(
        home_->path(),
        QStringList{"--headless", "--config", ini_, "--print-to", home_->path() + "/printed.txt"});
    // Up when the key is there and the API answers.
    QByteArray got;
    QVERIFY(pty_->pump(
        got,
        [&] {
            QFile key(home_->path() + "/halvex/control-key");
            if (!key.open(QIODevice::ReadOnly))
                return false;
            key_ = key.readAll().trimmed();
            return bool(client().Get("/api/v1/status"));
        },
        20000));
    QCOMPARE(QFileInfo(home_->path() + "/halvex/control-key").permissions() & 0x00FF,
             QFileDevice::Permissions());
}

void TestControlApi::cleanup()
{
    if (halvex_)
        QVERIFY(halvex_->terminate());
    halvex_.reset();
    pty_.reset();
    home_.reset();
}

httplib::Client TestControlApi::client(bool withKey)
{
    httplib::Client c("127.0.0.1", port_);
    if (withKey)
        c.set_bearer_token_auth(key_.toStdString());
    c.set_read_timeout(10, 0);
    return c;
}

httplib::Result TestControlApi::postJson(const std::string& path, const QByteArray& body)
{
    return client().Post("/api/v1" + path, body.toStdString(), "application/json");
}

QByteArray TestControlApi::readSector(int drive, int lsn)
{
    return halvex::test::readSectorOver(*pty_, drive, lsn);
}

void TestControlApi::mainPath()
{
    QByteArray image(1024, 0);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7);
    // Upload, list, insert: the CoCo reads the uploaded bytes.
    auto r =
        client().Put("/api/v1/images/game.dsk", image.toStdString(), "application/octet-stream");
    QVERIFY(r);
    QCOMPARE(r->status, 201);
    r = client().Get("/api/v1/images");
    const QJsonArray list = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).array();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject()["name"].toString(), "game.dsk");
    QCOMPARE(list[0].toObject()["size"].toInt(), 1024);
    QVERIFY(list[0].toObject()["drive"].isNull());
    r = postJson("/drives/0/insert", R"({"image": "game.dsk"})");
    QCOMPARE(r->status, 200);
    QCOMPARE(json(r)["image"].toString(), "game.dsk");
    QCOMPARE(readSector(0, 2), image.mid(512, 256));
    QJsonObject status;
    QByteArray wait;
    QVERIFY(pty_->pump(wait, [&] {
        status = json(client().Get("/api/v1/status")).toObject();
        return status["statistics"].toObject()["SectorsRead"].toString() == "1";
    }));
    QCOMPARE(status["drives"].toArray()[0].toObject()["image"].toString(), "game.dsk");
    QCOMPARE(status["port"].toObject()["number"].toInt(), 1);
    // The same image into a second drive is refused; a replace of a mounted one too.
    QCOMPARE(postJson("/drives/1/insert", R"({"image": "game.dsk"})")->status, 409);
    QCOMPARE(
        client().Put("/api/v1/images/game.dsk?replace=1", "x", "application/octet-stream")->status,
        409);
    QCOMPARE(client().Delete("/api/v1/images/game.dsk")->status, 409);
    // Protect: the CoCo's write is refused.
    QCOMPARE(postJson("/drives/0/protect", R"({"on": true})")->status, 200);
    QVERIFY(
        json(client().Get("/api/v1/status"))["drives"].toArray()[0].toObject()["protect"].toBool());
    // Download.
    r = client().Get("/api/v1/images/game.dsk");
    QCOMPARE(r->status, 200);
    QCOMPARE(QByteArray::fromStdString(r->body), image);
    // New empty image, machine, logging, printer.
    QCOMPARE(postJson("/images", R"({"name": "blank.dsk"})")->status, 201);
    QCOMPARE(postJson("/images", R"({"name": "blank.dsk"})")->status, 409);
    QVERIFY(QFileInfo(library_ + "/blank.dsk").size() == 0);
    QCOMPARE(postJson("/machine", R"({"machine": 2})")->status, 200);
    QCOMPARE(json(client().Get("/api/v1/status"))["baud"].toInt(), 57600);
    QCOMPARE(postJson("/logging", R"({"on": true})")->status, 200);
    QVERIFY(json(client().Get("/api/v1/status"))["logging"].toBool());
    QByteArray got;
    QVERIFY(pty_->writeAll(bytes({0x50, 'H', 0x50, 'I'})));
    QVERIFY(pty_->pump(
        got, [&] { return json(client().Get("/api/v1/printer"))["pending"].toInt() == 2; }));
    QCOMPARE(client().Post("/api/v1/printer/flush")->status, 200);
    QVERIFY(pty_->pump(
        got, [&] { return json(client().Get("/api/v1/printer"))["text"].toString() == "HI\n"; }));
    // Eject, then the image may go.
    QCOMPARE(client().Post("/api/v1/drives/0/eject")->status, 200);
    QCOMPARE(client().Post("/api/v1/drives/0/eject")->status, 200);
    QCOMPARE(client().Delete("/api/v1/images/game.dsk")->status, 204);
    QVERIFY(!QFile::exists(library_ + "/game.dsk"));
    // Port: none, and a port not in the list.
    QCOMPARE(postJson("/port", R"({"port": 0})")->status, 200);
    QCOMPARE(postJson("/port", R"({"port": 7})")->status, 404);
    // The exit writes the settings as the window would.
    QVERIFY(halvex_->terminate());
    halvex_.reset();
    QFile ini(ini_);
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray text = ini.readAll();
    QVERIFY2(text.contains("Baud=57600") && text.contains("LogFlag=1") && text.contains("Port=0"),
             text.constData());
    QVERIFY(!text.contains(key_));
}

void TestControlApi::refused_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>(
        "access"); // key, none, wrong, prefix, longer, cookie, own, foreign
    QTest::addColumn<int>("status");

    QTest::newRow("no key") << QByteArray("GET") << QByteArray("/api/v1/status") << QByteArray()
                            << QByteArray("none") << 401;
    QTest::newRow("wrong key") << QByteArray("GET") << QByteArray("/api/v1/status") << QByteArray()
                               << QByteArray("wrong") << 401;
    QTest::newRow("key's first 8 digits") << QByteArray("GET") << QByteArray("/api/v1/status")
                                          << QByteArray() << QByteArray("prefix") << 401;
    QTest::newRow("key and more") << QByteArray("GET") << QByteArray("/api/v1/status")
                                  << QByteArray() << QByteArray("longer") << 401;
    QTest::newRow("key as a cookie") << QByteArray("GET") << QByteArray("/api/v1/status")
                                     << QByteArray() << QByteArray("cookie") << 401;
    QTest::newRow("key as a query") << QByteArray("GET") << QByteArray("/api/v1/status?key=KEY")
                                    << QByteArray() << QByteArray("none") << 401;
    QTest::newRow("foreign origin: POST")
        << QByteArray("POST") << QByteArray("/api/v1/logging") << QByteArray(R"({"on":true})")
        << QByteArray("foreign") << 403;
    QTest::newRow("foreign origin: DELETE")
        << QByteArray("DELETE") << QByteArray("/api/v1/images/link.dsk") << QByteArray()
        << QByteArray("foreign") << 403;
    QTest::newRow("foreign origin: GET") << QByteArray("GET") << QByteArray("/api/v1/status")
                                         << QByteArray() << QByteArray("foreign") << 403;
    QTest::newRow("own origin") << QByteArray("POST") << QByteArray("/api/v1/logging")
                                << QByteArray(R"({"on":true})") << QByteArray("own") << 200;
    QTest::newRow("page without key")
        << QByteArray("GET") << QByteArray("/") << QByteArray() << QByteArray("none") << 200;
    QTest::newRow("page: a write") << QByteArray("POST") << QByteArray("/index.html")
                                   << QByteArray() << QByteArray("none") << 405;
    QTest::newRow("port 1e20") << QByteArray("POST") << QByteArray("/api/v1/port")
                               << QByteArray(R"({"port":1e20})") << QByteArray("key") << 400;
    QTest::newRow("port 2.5") << QByteArray("POST") << QByteArray("/api/v1/port")
                              << QByteArray(R"({"port":2.5})") << QByteArray("key") << 400;
    QTest::newRow("JSON body too large") << QByteArray("POST") << QByteArray("/api/v1/logging")
                                         << QByteArray(70000, ' ') << QByteArray("key") << 413;
    QTest::newRow("../ name") << QByteArray("GET") << QByteArray("/api/v1/images/..%2Foutside.dsk")
                              << QByteArray() << QByteArray("key") << 400;
    QTest::newRow("../ plain") << QByteArray("GET") << QByteArray("/api/v1/images/../outside.dsk")
                               << QByteArray() << QByteArray("key") << 400;
    QTest::newRow("slash") << QByteArray("DELETE") << QByteArray("/api/v1/images/a/b")
                           << QByteArray() << QByteArray("key") << 400;
    QTest::newRow("encoded slash") << QByteArray("PUT") << QByteArray("/api/v1/images/a%2Fb")
                                   << QByteArray("x") << QByteArray("key") << 400;
    QTest::newRow("NUL") << QByteArray("PUT") << QByteArray("/api/v1/images/a%00b")
                         << QByteArray("x") << QByteArray("key") << 400;
    QTest::newRow("leading dot") << QByteArray("PUT") << QByteArray("/api/v1/images/.hidden")
                                 << QByteArray("x") << QByteArray("key") << 400;
    QTest::newRow("256 bytes") << QByteArray("PUT") << "/api/v1/images/" + QByteArray(256, 'n')
                               << QByteArray("x") << QByteArray("key") << 400;
    QTest::newRow("link out: read") << QByteArray("GET") << QByteArray("/api/v1/images/link.dsk")
                                    << QByteArray() << QByteArray("key") << 403;
    QTest::newRow("link out: insert")
        << QByteArray("POST") << QByteArray("/api/v1/drives/0/insert")
        << QByteArray(R"({"image":"link.dsk"})") << QByteArray("key") << 403;
    QTest::newRow("unknown image")
        << QByteArray("POST") << QByteArray("/api/v1/drives/0/insert")
        << QByteArray(R"({"image":"none.dsk"})") << QByteArray("key") << 404;
    QTest::newRow("not JSON") << QByteArray("POST") << QByteArray("/api/v1/logging")
                              << QByteArray("on") << QByteArray("key") << 400;
    QTest::newRow("JSON array") << QByteArray("POST") << QByteArray("/api/v1/logging")
                                << QByteArray("[true]") << QByteArray("key") << 400;
    QTest::newRow("wrong type") << QByteArray("POST") << QByteArray("/api/v1/logging")
                                << QByteArray(R"({"on":"yes"})") << QByteArray("key") << 400;
    QTest::newRow("machine 4") << QByteArray("POST") << QByteArray("/api/v1/machine")
                               << QByteArray(R"({"machine":4})") << QByteArray("key") << 400;
    QTest::newRow("machine text") << QByteArray("POST") << QByteArray("/api/v1/machine")
                                  << QByteArray(R"({"machine":"2"})") << QByteArray("key") << 400;
    QTest::newRow("drive 4") << QByteArray("POST") << QByteArray("/api/v1/drives/4/eject")
                             << QByteArray() << QByteArray("key") << 400;
    QTest::newRow("drive -1") << QByteArray("POST") << QByteArray("/api/v1/drives/-1/eject")
                              << QByteArray() << QByteArray("key") << 400;
    QTest::newRow("protect empty drive")
        << QByteArray("POST") << QByteArray("/api/v1/drives/2/protect")
        << QByteArray(R"({"on":true})") << QByteArray("key") << 409;
    QTest::newRow("upload over the limit")
        << QByteArray("PUT") << QByteArray("/api/v1/images/big.dsk") << QByteArray(100001, 'b')
        << QByteArray("key") << 413;
    QTest::newRow("files: link out")
        << QByteArray("GET") << QByteArray("/api/v1/images/link.dsk/files") << QByteArray()
        << QByteArray("key") << 403;
    QTest::newRow("files: ../ name")
        << QByteArray("GET") << QByteArray("/api/v1/images/..%2Foutside.dsk/files") << QByteArray()
        << QByteArray("key") << 400;
    QTest::newRow("files: unknown image")
        << QByteArray("GET") << QByteArray("/api/v1/images/none.dsk/files") << QByteArray()
        << QByteArray("key") << 404;
    QTest::newRow("files: empty drive") << QByteArray("GET") << QByteArray("/api/v1/drives/2/files")
                                        << QByteArray() << QByteArray("key") << 409;
    QTest::newRow("files: drive 9") << QByteArray("GET") << QByteArray("/api/v1/drives/9/files")
                                    << QByteArray() << QByteArray("key") << 400;
    QTest::newRow("new image: unknown format")
        << QByteArray("POST") << QByteArray("/api/v1/images")
        << QByteArray(R"({"name":"f.dsk","format":"fat12"})") << QByteArray("key") << 400;
    QTest::newRow("new image: format not text")
        << QByteArray("POST") << QByteArray("/api/v1/images")
        << QByteArray(R"({"name":"f.dsk","format":1})") << QByteArray("key") << 400;
    QTest::newRow("QR code of a loopback address") << QByteArray("GET") << QByteArray("/api/v1/qr")
                                                   << QByteArray() << QByteArray("key") << 409;
    QTest::newRow("unknown path") << QByteArray("GET") << QByteArray("/api/v1/nothing")
                                  << QByteArray() << QByteArray("key") << 404;
}

void TestControlApi::refused()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, access);
    QFETCH(int, status);
    QVERIFY(QFile::link(outside_, library_ + "/link.dsk"));
    httplib::Headers headers;
    const std::string key = key_.toStdString();
    if (access == "key" || access == "own" || access == "foreign")
        headers.emplace("Authorization", "Bearer " + key);
    else if (access == "wrong")
        headers.emplace("Authorization", "Bearer 0123456789abcdef0123456789abcdef");
    else if (access == "prefix")
        headers.emplace("Authorization", "Bearer " + key.substr(0, 8));
    else if (access == "longer")
        headers.emplace("Authorization", "Bearer " + key + "0");
    else if (access == "cookie")
        headers.emplace("Cookie", "halvex_key=" + key);
    if (access == "own")
        headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
    if (access == "foreign")
        headers.emplace("Origin", "http://evil.example");
    path.replace("KEY", key_);
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    // The path goes out exactly as written (percent escapes and all).
    httplib::Request req;
    req.method = method.toStdString();
    req.path = path.toStdString();
    req.headers = headers;
    req.body = body.toStdString();
    if (!body.isEmpty())
        req.headers.emplace("Content-Type", "application/json");
    const auto r = c.send(req);
    QVERIFY(r);
    QCOMPARE(r->status, status);
    if (status >= 400)
        QVERIFY2(json(r).toObject().contains("error"), r->body.c_str());
    // No reply sets a cookie or carries the key.
    QVERIFY(!r->has_header("Set-Cookie"));
    for (const auto& [name, value] : r->headers)
        QVERIFY(value.find(key_.toStdString()) == std::string::npos);
    // Nothing outside the library was touched, nothing half-stored was left.
    QFile secret(outside_);
    QVERIFY(secret.open(QIODevice::ReadOnly));
    QCOMPARE(secret.readAll(), QByteArray(512, 'S'));
    QCOMPARE(QDir(library_).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{"link.dsk"});
    QVERIFY(!QFile::exists(home_->path() + "/b"));
}

namespace {

// The resident memory of a process, in KiB.
long residentKiB(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Sends what the socket takes now, without waiting; false once the server has closed it.
bool sendSome(int fd, const QByteArray& data)
{
    const ssize_t n =
        ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

// True once the server has closed the connection (what it sent before is read and dropped).
bool closedByServer(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
        if (n < 0)
            return false;
    }
}

} // namespace

// Clients that hold connections without a whole keyed request, or send without end: the
// owner's request is answered at once beside them, the CoCo is served, memory stays
// bounded, and the attackers' connections are closed.
void TestControlApi::hostileClients_data()
{
    QTest::addColumn<QByteArray>("opening"); // what each attacking connection sends first
    QTest::addColumn<QByteArray>("feed");    // then again and again; empty: nothing more
    QTest::addColumn<int>("connections");
    const QByteArray keyed = "Authorization: Bearer KEY\r\n"; // the test's key goes in
    QTest::newRow("idle") << QByteArray() << QByteArray() << 200;
    QTest::newRow("slow request line") << QByteArray("G") << QByteArray("E") << 200;
    QTest::newRow("slow headers") << QByteArray("GET /api/v1/status HTTP/1.1\r\n")
                                  << QByteArray("X-Slow: a\r\n") << 50;
    QTest::newRow("endless header lines")
        << QByteArray("GET / HTTP/1.1\r\n") << "X-Filler: " + QByteArray(4000, 'h') + "\r\n"
        << 2;
    QTest::newRow("body with no length")
        << "POST /api/v1/logging HTTP/1.1\r\nHost: x\r\n" + keyed + "\r\n"
        << QByteArray(64 * 1024, 'b') << 2;
    QTest::newRow("wrong keys") << QByteArray("GET /api/v1/status HTTP/1.1\r\nHost: x\r\n"
                                              "Authorization: Bearer 0123\r\n\r\n")
                                << QByteArray() << 32;
    QTest::newRow("chunked with no end")
        << "PUT /api/v1/images/endless.dsk HTTP/1.1\r\nHost: x\r\n" + keyed +
               "Transfer-Encoding: chunked\r\n\r\n"
        << "10000\r\n" + QByteArray(0x10000, 'c') + "\r\n"
        << 2;
}

void TestControlApi::hostileClients()
{
    QFETCH(QByteArray, opening);
    QFETCH(QByteArray, feed);
    QFETCH(int, connections);
    opening.replace("Bearer KEY", "Bearer " + key_);
    QByteArray image(512, 'x');
    QCOMPARE(client()
                 .Put("/api/v1/images/d.dsk", image.toStdString(), "application/octet-stream")
                 ->status,
             201);
    QCOMPARE(postJson("/drives/0/insert", R"({"image": "d.dsk"})")->status, 200);
    const qint64 pid = halvex_->process.processId();
    const long before = residentKiB(pid);

    std::vector<int> attackers;
    for (int i = 0; i < connections; ++i) {
        const int fd = connectTo(port_);
        QVERIFY(fd >= 0);
        QVERIFY(sendSome(fd, opening));
        attackers.push_back(fd);
    }
    // While they go on, for longer than a request may take: the owner is answered at
    // once each time (the bound only catches a wait behind them), the CoCo is served.
    QElapsedTimer running;
    running.start();
    qint64 slowest = 0;
    while (running.elapsed() < 7000) {
        if (!feed.isEmpty())
            for (int fd : attackers)
                sendSome(fd, feed);
        QElapsedTimer owner;
        owner.start();
        auto r = client().Get("/api/v1/status");
        slowest = std::max(slowest, owner.elapsed());
        QVERIFY(r);
        QCOMPARE(r->status, 200);
        QCOMPARE(readSector(0, 1), image.mid(256, 256));
        QTest::qWait(200);
    }
    QVERIFY2(slowest < 2000, QByteArray::number(slowest).constData());
    // Memory: what they sent was not kept.
    QVERIFY2(residentKiB(pid) - before < 64 * 1024,
             QByteArray::number(residentKiB(pid) - before).constData());
    // Every attacking connection has been closed by now (none sent a whole request in
    // time), or, sending without end, is refused.
    for (int fd : attackers) {
        QElapsedTimer waited;
        waited.start();
        while (!closedByServer(fd) && waited.elapsed() < 15000) {
            if (!feed.isEmpty())
                sendSome(fd, feed);
            QTest::qWait(50);
        }
        QVERIFY(closedByServer(fd));
        ::close(fd);
    }
    // Nothing half-stored was left.
    QCOMPARE(QDir(library_).entryList(QDir::Files | QDir::Hidden), QStringList{"d.dsk"});
}

// Requests sent together on one connection are answered in order, each of them.
void TestControlApi::pipelinedRequests()
{
    const int fd = connectTo(port_);
    const QByteArray one =
        "GET /api/v1/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ + "\r\n\r\n";
    const QByteArray last = "POST /api/v1/logging HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                            key_ +
                            "\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"on\":true}";
    const QByteArray all = one + one + last;
    QCOMPARE(::write(fd, all.constData(), size_t(all.size())), all.size());
    QByteArray got;
    char buffer[65536];
    QElapsedTimer waited;
    waited.start();
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 && waited.elapsed() < 20000;)
        got.append(buffer, n);
    ::close(fd);
    QCOMPARE(got.count("HTTP/1.1 200 OK"), 3);
    QVERIFY(got.endsWith("{\"logging\":true}"));
}

// Uploads at and around the limit, with a length and chunked.
void TestControlApi::uploadLimits_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<int>("status");
    QTest::newRow("exactly the limit") << 100000 << false << 201;
    QTest::newRow("one byte over") << 100001 << false << 413;
    QTest::newRow("chunked, exactly the limit") << 100000 << true << 201;
    QTest::newRow("chunked, three times the limit") << 300000 << true << 413;
}

void TestControlApi::uploadLimits()
{
    QFETCH(int, size);
    QFETCH(bool, chunked);
    QFETCH(int, status);
    const QByteArray image(size, 'u');
    auto c = client();
    httplib::Result r =
        chunked ? c.Put(
                      "/api/v1/images/up.dsk",
                      [&](size_t offset, httplib::DataSink& sink) {
                          const size_t n = std::min<size_t>(30000, image.size() - offset);
                          sink.write(image.constData() + offset, n);
                          if (offset + n == size_t(image.size()))
                              sink.done();
                          return true;
                      },
                      "application/octet-stream")
                : c.Put("/api/v1/images/up.dsk", image.toStdString(), "application/octet-stream");
    QVERIFY(r);
    QCOMPARE(r->status, status);
    if (status == 201)
        QCOMPARE(QFileInfo(library_ + "/up.dsk").size(), qint64(size));
    else
        QCOMPARE(QDir(library_).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// With no client, the program makes no system call: nothing polls, nothing wakes.
void TestControlApi::idleMakesNoSystemCall()
{
    if (QStandardPaths::findExecutable("strace").isEmpty())
        QSKIP("strace is not installed");
    // The line is a pseudo-terminal nobody writes to; the statistics have settled: the
    // hand-overs rest after an interval without news.
    QTest::qWait(2 * halvex::Server::kReportIntervalMs + 200);
    QProcess strace;
    strace.start("strace", {"-f", "-c", "-p", QString::number(halvex_->process.processId())});
    QVERIFY(strace.waitForStarted());
    QTest::qWait(3000);
    strace.terminate();
    QVERIFY(strace.waitForFinished(20000));
    const QByteArray summary = strace.readAllStandardError();
    // strace -c prints a table only when it saw calls.
    QVERIFY2(!summary.contains("total"), summary.constData());
}

namespace {

// The control line a program published in the lock file of its settings file.
QByteArray publishedControl(const QString& ini)
{
    QFile lock(ini + ".lock");
    if (!lock.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : lock.readAll().split('\n'))
        if (line.startsWith("control "))
            return line.mid(8);
    return {};
}

QByteArray waitForControl(const QString& ini)
{
    QByteArray line;
    for (QDeadlineTimer deadline(20000);
         (line = publishedControl(ini)).isEmpty() && !deadline.hasExpired();)
        QTest::qWait(20);
    return line;
}

} // namespace

// One owner per address: a second program on an address that is taken says so and
// serves on without an API; two programs on the default address both get one, and each
// address answers for its own settings file only.
void TestControlApi::twoProgramsOneAddress()
{
    // The same address as the running program's, given in the file.
    const QString taken = home_->path() + "/taken.ini";
    QFile file(taken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QString("[Control]\nListen=127.0.0.1:%1\n[Library]\nFolder=%2\n")
                   .arg(port_)
                   .arg(library_)
                   .toUtf8());
    file.close();
    Halvex second(home_->path(), {"--headless", "--config", taken}, QProcess::SeparateChannels);
    const QByteArray off = waitForControl(taken);
    QVERIFY2(off.startsWith("off: ") && off.contains("127.0.0.1:" + QByteArray::number(port_)),
             off.constData());
    QVERIFY(second.process.state() == QProcess::Running);
    for (int i = 0; i < 8; ++i) {
        auto r = client().Get("/api/v1/status");
        QVERIFY(r);
        QCOMPARE(json(r)["settings"].toString(), QFileInfo(ini_).canonicalFilePath());
    }
    QVERIFY(second.terminate());
    const QByteArray said = second.process.readAllStandardError();
    QCOMPARE(said.count("cannot listen on 127.0.0.1:" + QByteArray::number(port_)), 1);

    // Two files in one folder (one key), neither naming an address.
    std::vector<std::unique_ptr<Halvex>> programs;
    QStringList inis;
    for (const char* name : {"one.ini", "two.ini"}) {
        const QString ini = home_->path() + "/" + name;
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QString("[Library]\nFolder=%1\n").arg(library_).toUtf8());
        f.close();
        inis << ini;
        programs.push_back(
            std::make_unique<Halvex>(home_->path(), QStringList{"--headless", "--config", ini}));
        QVERIFY(waitForControl(ini).startsWith("http://127.0.0.1:"));
    }
    QVERIFY(waitForControl(inis[0]) != waitForControl(inis[1]));
    for (const QString& ini : inis) {
        const QUrl base(QString::fromUtf8(waitForControl(ini)));
        httplib::Client c("127.0.0.1", base.port());
        c.set_bearer_token_auth(key_.toStdString());
        c.set_read_timeout(10, 0);
        for (int i = 0; i < 4; ++i) {
            auto r = c.Get("/api/v1/status");
            QVERIFY(r);
            QCOMPARE(json(r)["settings"].toString(), QFileInfo(ini).canonicalFilePath());
        }
    }
    for (auto& program : programs)
        QVERIFY(program->terminate());
}

// A new key file is taken at SIGHUP, and the old key stops working at once; a new upload
// limit applies.
void TestControlApi::newKeyOnReload()
{
    const QString keyPath = home_->path() + "/halvex/control-key";
    QFile key(keyPath);
    const QByteArray fresh = "00112233445566778899aabbccddeeff";
    QVERIFY(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
    key.write(fresh + "\n");
    key.close();
    // A new upload limit in the file applies at once too.
    QFile ini(ini_);
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray settings = ini.readAll().replace("MaxUpload=100000", "MaxUpload=200000");
    ini.close();
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(settings);
    ini.close();
    ::kill(pid_t(halvex_->process.processId()), SIGHUP);
    const QByteArray old = key_;
    key_ = fresh;
    int status = 0;
    for (QDeadlineTimer deadline(20000); status != 200 && !deadline.hasExpired();) {
        if (auto r = client().Get("/api/v1/status"))
            status = r->status;
        if (status != 200)
            QTest::qWait(20);
    }
    QCOMPARE(status, 200);
    QCOMPARE(
        client()
            .Put("/api/v1/images/larger.dsk", std::string(150000, 'l'), "application/octet-stream")
            ->status,
        201);
    key_ = old;
    QCOMPARE(client().Get("/api/v1/status")->status, 401);
}

// Uploads that replace an image race inserts and ejects of it: a mounted image is never
// replaced or deleted under its drive (its file would be served deleted, and the CoCo's
// writes lost).
void TestControlApi::replaceRacesInsert()
{
    QCOMPARE(client()
                 .Put("/api/v1/images/race.dsk", std::string(512, 'r'), "application/octet-stream")
                 ->status,
             201);
    const QString fds = QString("/proc/%1/fd").arg(halvex_->process.processId());
    std::atomic<bool> stop{false};
    std::atomic<int> stored{0}, refused{0};
    std::thread uploader([&] {
        auto c = client();
        while (!stop)
            if (auto r = c.Put("/api/v1/images/race.dsk?replace=1", std::string(512, 'u'),
                               "application/octet-stream"))
                (r->status == 201 ? stored : refused)++;
    });
    int inserted = 0, deletedWhileMounted = 0;
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < 4000 || stored < 3 || refused < 3) {
        if (running.elapsed() > 60000)
            break;
        if (postJson("/drives/0/insert", R"({"image": "race.dsk"})")->status == 200) {
            ++inserted;
            // While it is in the drive, the drive's file is the library's.
            for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
                char target[4096];
                const ssize_t n = ::readlink(QFile::encodeName(fds + "/" + fd).constData(), target,
                                             sizeof target);
                const QByteArray link(target, n > 0 ? n : 0);
                if (link.contains("race.dsk") && link.endsWith(" (deleted)"))
                    ++deletedWhileMounted;
            }
        }
        QCOMPARE(client().Post("/api/v1/drives/0/eject")->status, 200);
    }
    stop = true;
    uploader.join();
    QVERIFY(inserted > 0 && stored > 0 && refused > 0);
    QCOMPARE(deletedWhileMounted, 0);
}

// An upload that the disk cannot take (here a file-size limit) is refused and leaves
// nothing behind.
void TestControlApi::fullDisk()
{
    QVERIFY(halvex_->terminate());
    halvex_ = std::make_unique<Halvex>(home_->path(), QStringList{"--headless", "--config", ini_},
                                       QProcess::ForwardedErrorChannel, rlim_t(4096));
    QByteArray got;
    QVERIFY(pty_->pump(
        got, [&] { return bool(client().Get("/api/v1/status")); }, 20000));
    const auto r =
        client().Put("/api/v1/images/big.dsk", std::string(20000, 'b'), "application/octet-stream");
    QVERIFY(r);
    QCOMPARE(r->status, 507);
    QVERIFY2(json(r).toObject()["error"].toString().contains("could not be stored"),
             r->body.c_str());
    QCOMPARE(QDir(library_).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(
        client()
            .Put("/api/v1/images/small.dsk", std::string(1000, 's'), "application/octet-stream")
            ->status,
        201);
}

int TestControlApi::ctl(const QStringList& args, QByteArray* out, QByteArray* err)
{
    return halvex::test::runCtl(HALVEX_BIN, ini_, args, out, err);
}

// What is on a disk, over the API and through halvex ctl; new formatted disks.
void TestControlApi::diskContents()
{
    auto r = postJson("/images", R"({"name": "basic.dsk", "format": "decb"})");
    QCOMPARE(r->status, 201);
    QCOMPARE(json(r)["size"].toInt(), 161280);
    QCOMPARE(QFileInfo(library_ + "/basic.dsk").size(), 161280);
    QCOMPARE(postJson("/images", R"({"name": "basic.dsk", "format": "decb"})")->status, 409);
    QCOMPARE(QFileInfo(library_ + "/basic.dsk").size(), 161280);
    QCOMPARE(postJson("/images", R"({"name": "plain.dsk", "format": "empty"})")->status, 201);
    QCOMPARE(QFileInfo(library_ + "/plain.dsk").size(), 0);

    r = client().Get("/api/v1/images/basic.dsk/files");
    QCOMPARE(r->status, 200);
    QJsonObject c = json(r).toObject();
    QCOMPARE(c["format"].toString(), "decb");
    QCOMPARE(c["damaged"].toBool(), false);
    QCOMPARE(c["free"].toInt(), 68 * 9 * 256);
    QCOMPARE(c["freeGranules"].toInt(), 68);
    QCOMPARE(c["files"].toArray().size(), 0);
    QCOMPARE(json(client().Get("/api/v1/images/plain.dsk/files"))["format"].toString(), "unknown");

    QCOMPARE(postJson("/drives/1/insert", R"({"image": "basic.dsk"})")->status, 200);
    const QJsonArray drives = json(client().Get("/api/v1/status"))["drives"].toArray();
    QCOMPARE(drives[1].toObject()["format"].toString(), "decb");
    QVERIFY(drives[0].toObject()["format"].isNull());
    QCOMPARE(json(client().Get("/api/v1/drives/1/files"))["format"].toString(), "decb");

    QByteArray out;
    QCOMPARE(ctl({"new", "ctl.dsk", "--format", "decb"}), 0);
    QCOMPARE(QFileInfo(library_ + "/ctl.dsk").size(), 161280);
    QCOMPARE(ctl({"ls", "ctl.dsk"}, &out), 0);
    QVERIFY2(out.startsWith("format: Disk BASIC\n") && out.contains("free: 156672 bytes"),
             out.constData());
    QCOMPARE(ctl({"ls", "1"}, &out), 0);
    QVERIFY2(out.startsWith("format: Disk BASIC\n"), out.constData());
    QCOMPARE(ctl({"ls", "2"}), 1); // no disk in drive 2
    QCOMPARE(ctl({"new", "bad.dsk", "--format", "fat12"}), 1);
    QVERIFY(!QFile::exists(library_ + "/bad.dsk"));
}

// A zip body, known by its first bytes or its name, puts its images into the library (not
// itself), and the CoCo reads them; a refused archive leaves the library as it was.
void TestControlApi::zipUploads()
{
    QByteArray image(1024, 0);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 13 + 1);
    const QString archive = home_->path() + "/upload.zip";
    const auto zipBytes = [&](const QList<ZipEntry>& entries) {
        QFile::remove(archive);
        if (!makeZip(archive, entries))
            return std::string();
        QFile f(archive);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    };
    const auto names = [](const httplib::Result& r) {
        QStringList list;
        for (const QJsonValue& v : json(r)["images"].toArray())
            list << v.toString();
        return list;
    };
    const auto library = [&] {
        return QDir(library_).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    };

    auto r = client().Put("/api/v1/images/game.zip",
                          zipBytes({{"disks/", {}, ZipEntry::Folder},
                                    {"disks/game.dsk", image},
                                    {"readme.txt", "read me"}}),
                          "application/zip");
    QVERIFY(r);
    QCOMPARE(r->status, 201);
    QCOMPARE(names(r), QStringList{"game.dsk"});
    QCOMPARE(json(r)["name"].toString(), "game.dsk");
    QCOMPARE(json(r)["size"].toInt(), 1024);
    QCOMPARE(library(), QStringList{"game.dsk"});
    QCOMPARE(postJson("/drives/0/insert", R"({"image": "game.dsk"})")->status, 200);
    QCOMPARE(readSector(0, 2), image.mid(512, 256));

    // Known by its first bytes under any name.
    r = client().Put("/api/v1/images/upload.bin",
                     zipBytes({{"A.DSK", QByteArray(256, 'a')}, {"b.os9", QByteArray(256, 'b')}}),
                     "application/octet-stream");
    QCOMPARE(r->status, 201);
    QCOMPARE(names(r), (QStringList{"A.DSK", "b.os9"}));
    QCOMPARE(library(), (QStringList{"A.DSK", "b.os9", "game.dsk"}));
    QCOMPARE(postJson("/drives/1/insert", R"({"image": "b.os9"})")->status, 200);
    QCOMPARE(readSector(1, 0), QByteArray(256, 'b'));

    // The same bytes again are no conflict; other bytes for an image in a drive are refused.
    r = client().Put("/api/v1/images/again.zip", zipBytes({{"game.dsk", image}}),
                     "application/zip");
    QCOMPARE(r->status, 201);
    r = client().Put("/api/v1/images/again.zip?replace=1",
                     zipBytes({{"new.dsk", "new"}, {"game.dsk", QByteArray(1024, 'x')}}),
                     "application/zip");
    QCOMPARE(r->status, 409);
    QVERIFY2(json(r)["error"].toString().contains("drive 0"), r->body.c_str());

    struct Refusal {
        const char* name;
        std::string body;
        int status;
        const char* why;
    };
    const std::string whole = zipBytes({{"h.dsk", image}});
    const QList<Refusal> refusals{
        {"bomb.zip", zipBytes({{"bomb.dsk", QByteArray(5000000, '\0')}}), 413,
         "more than the limit"},
        {"link.zip", zipBytes({{"game.dsk", image}, {"l.dsk", "/etc/passwd", ZipEntry::Link}}), 400,
         "symbolic link"},
        {"secret.zip", zipBytes({{"s.dsk", image, ZipEntry::Encrypted}}), 400, "encrypted"},
        {"text.zip", zipBytes({{"readme.txt", "r"}}), 400, "no disk image"},
        {"half.zip", whole.substr(0, whole.size() / 2), 400, "damaged"},
        {"plain.zip", std::string(512, 'p'), 400, "damaged"},
    };
    for (const Refusal& refusal : refusals) {
        r = client().Put("/api/v1/images/" + std::string(refusal.name), refusal.body,
                         "application/zip");
        QVERIFY2(r && r->status == refusal.status, refusal.name);
        QVERIFY2(json(r)["error"].toString().contains(refusal.why), r->body.c_str());
        QCOMPARE(library(), (QStringList{"A.DSK", "b.os9", "game.dsk"}));
    }
    QCOMPARE(readSector(0, 2), image.mid(512, 256));
}

// A burst of reads as fast as the line takes them (an emulator's link is faster than any
// CoCo): the follower gets the newest lines of it in one event, small enough that it is
// not dropped, and the LED as it goes on and out; the drive object says it is out.
void TestControlApi::eventStreamOfABurst()
{
    QCOMPARE(
        client()
            .Put("/api/v1/images/burst.dsk", std::string(4096, 'B'), "application/octet-stream")
            ->status,
        201);
    QCOMPARE(postJson("/drives/0/insert", R"({"image": "burst.dsk"})")->status, 200);
    QCOMPARE(postJson("/logging", R"({"on": true})")->status, 200);
    halvex::test::EventFollower follower(port_, key_);
    const auto seen = [&](const std::string& text) { return follower.seen(text); };
    QVERIFY(QTest::qWaitFor([&] { return seen("event: status"); }, 10000));
    // The insert's LED goes out before the burst.
    QVERIFY(QTest::qWaitFor([&] { return seen(R"({"drive":0,"led":"off"})"); }, 10000));
    constexpr int kBurst = 3000;
    QByteArray requests;
    for (int i = 0; i < kBurst; ++i)
        requests += halvex::test::readRequest(0, uint32_t(i % 16));
    QByteArray replies;
    QVERIFY(pty_->writeAll(requests));
    QVERIFY(pty_->pump(
        replies, [&] { return replies.size() >= kBurst * 259; }, 30000));
    const std::string last = QString("OP_READ[0] LSN[%1]").arg((kBurst - 1) % 16).toStdString();
    QByteArray wait;
    // Lit by the burst, then out again.
    const auto outAfterBurst = [&] {
        const auto lit = follower.stream().find(R"({"drive":0,"led":"green"})");
        return lit != std::string::npos && follower.seen(R"({"drive":0,"led":"off"})", lit);
    };
    const bool all = pty_->pump(wait, [&] { return seen(last) && outAfterBurst(); });
    follower.stop();
    const std::string stream = follower.stream();
    QVERIFY2(all, stream.substr(stream.size() > 2000 ? stream.size() - 2000 : 0).c_str());
    // No event carries more lines than the page keeps.
    for (const QString& event : QString::fromStdString(stream).split("\n\n")) {
        if (!event.startsWith("event: log\n"))
            continue;
        const QJsonArray lines =
            QJsonDocument::fromJson(event.section("data: ", 1).toUtf8())["lines"].toArray();
        QVERIFY2(lines.size() <= halvex::ControlApi::kLogLines,
                 qPrintable(QString::number(lines.size())));
    }
    const QJsonObject status = json(client().Get("/api/v1/status")).toObject();
    QCOMPARE(status["drives"].toArray()[0].toObject()["led"].toString(), QString("off"));
}

QTEST_GUILESS_MAIN(TestControlApi)
#include "tst_controlapi.moc"
