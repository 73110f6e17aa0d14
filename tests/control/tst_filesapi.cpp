// The files on disks through the control API of the running program (headless): read out
// of library images and drives, as bytes and as text; written into Disk BASIC images of
// the library, never while one is in a drive, never leaving an image half written.
#include "../drives/FileFixtures.h"
#include "../e2e/HalvexProcess.h"
#include "ControlTesting.h"
#include "KeyedClient.h"
#include "Pty.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using halvex::test::Halvex;
using halvex::test::Pty;
namespace fx = halvex::test;

using halvex::test::freePort;
using halvex::test::keyedClient;

namespace {

constexpr const char* kEjectFirst =
    "eject it first: the CoCo keeps its own copy of this disk's table";

QJsonObject json(const httplib::Result& r)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
}
QString errorOf(const httplib::Result& r)
{
    return json(r)["error"].toString();
}

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// All a connection gets until the server closes it (or 20 s pass).
QByteArray readAll(int fd)
{
    QByteArray got;
    char buffer[65536];
    QElapsedTimer waited;
    waited.start();
    const timeval patience{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    for (ssize_t n; waited.elapsed() < 20000 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        got.append(buffer, n);
    return got;
}

} // namespace

class TestFilesApi final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void readFiles();
    void readRefusals_data();
    void readRefusals();
    void kindsFromNameAndContent_data();
    void kindsFromNameAndContent();
    void replaceRenameDelete();
    void writeRefusals_data();
    void writeRefusals();
    void fullDiskAndDirectory();
    void inDriveRefused();
    void writeRacesInsert();
    void headerKept();
    void hostileUploads();

private:
    httplib::Client client();
    void store(const QString& name, const QByteArray& bytes);
    QByteArray image(const QString& name) const;
    httplib::Result put(const std::string& path, const QByteArray& body);

    std::unique_ptr<Pty> pty_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<Halvex> halvex_;
    QString ini_, library_;
    QByteArray key_;
    int port_ = 0;
};

void TestFilesApi::init()
{
    pty_ = std::make_unique<Pty>();
    home_ = std::make_unique<QTemporaryDir>();
    QVERIFY(pty_->ok() && home_->isValid());
    port_ = freePort();
    library_ = home_->path() + "/library";
    QVERIFY(QDir().mkpath(library_));
    ini_ = home_->path() + "/halvex.ini";
    QFile ini(ini_);
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Control]\nListen=127.0.0.1:%2\n"
                      "[Library]\nFolder=%3\n")
                  .arg(pty_->slavePath())
                  .arg(port_)
                  .arg(library_)
                  .toUtf8());
    ini.close();
    halvex_ = std::make_unique<Halvex>(home_->path(), QStringList{"--headless", "--config", ini_});
    const fx::PublishedControl control = fx::waitForControl(home_->path(), ini_);
    QVERIFY(control.published && control.port == port_);
    key_ = control.key;
    store("files.dsk", fx::decbWithFiles().bytes);
    store("os9.dsk", fx::os9WithFiles().bytes);
    store("blank.dsk", halvex::makeBlankDiskBasic());
}

void TestFilesApi::cleanup()
{
    if (halvex_)
        QVERIFY(halvex_->terminate());
    halvex_.reset();
    pty_.reset();
    home_.reset();
}

httplib::Client TestFilesApi::client()
{
    return keyedClient(port_, key_);
}

void TestFilesApi::store(const QString& name, const QByteArray& bytes)
{
    QFile f(library_ + '/' + name);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

QByteArray TestFilesApi::image(const QString& name) const
{
    QFile f(library_ + '/' + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

httplib::Result TestFilesApi::put(const std::string& path, const QByteArray& body)
{
    return client().Put("/api/v1" + path, body.toStdString(), "application/octet-stream");
}

// Files out of a library image and out of a drive's disk: bytes, text, OS-9 paths and
// directories; a download's name is one a browser may use as it is.
void TestFilesApi::readFiles()
{
    auto r = client().Get("/api/v1/images/files.dsk/files/GAME.BIN");
    QCOMPARE(r->status, 200);
    QCOMPARE(QByteArray::fromStdString(r->body), fx::machineCode(2400));
    QCOMPARE(r->get_header_value("Content-Type"), "application/octet-stream");
    QCOMPARE(r->get_header_value("Content-Disposition"), "attachment; filename=\"GAME.BIN\"");
    // Names as the CoCo's DOS matches them: without regard to case.
    r = client().Get("/api/v1/images/files.dsk/files/hello.bas?text=1");
    QCOMPARE(r->status, 200);
    QCOMPARE(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    QCOMPARE(QByteArray::fromStdString(r->body), QByteArray(fx::kHelloListing));
    r = client().Get("/api/v1/images/files.dsk/files/NOTES.TXT?text=1");
    QCOMPARE(QByteArray::fromStdString(r->body), QByteArray("LINE ONE\nLINE TWO\n"));
    r = client().Get("/api/v1/images/files.dsk/files/NOTES.TXT");
    QCOMPARE(QByteArray::fromStdString(r->body), fx::kNotes);

    // OS-9: a path, a directory, the root.
    r = client().Get("/api/v1/images/os9.dsk/files/CMDS/dir");
    QCOMPARE(r->status, 200);
    QCOMPARE(QByteArray::fromStdString(r->body), fx::os9Command());
    QCOMPARE(r->get_header_value("Content-Disposition"), "attachment; filename=\"dir\"");
    r = client().Get("/api/v1/images/os9.dsk/files/cmds");
    QCOMPARE(r->status, 200);
    QJsonObject directory = json(r);
    QCOMPARE(directory["directory"].toString(), "cmds");
    QCOMPARE(directory["files"].toArray().size(), 1);
    QCOMPARE(directory["files"].toArray()[0].toObject()["name"].toString(), "dir");
    QCOMPARE(directory["files"].toArray()[0].toObject()["size"].toInt(), 300);
    r = client().Get("/api/v1/images/os9.dsk/files/");
    QCOMPARE(r->status, 200);
    directory = json(r);
    QCOMPARE(directory["files"].toArray().size(), 2);
    QVERIFY(directory["files"].toArray()[0].toObject()["directory"].toBool());

    // From a drive, while the CoCo reads it.
    QCOMPARE(client()
                 .Post("/api/v1/drives/2/insert", R"({"image": "files.dsk"})", "application/json")
                 ->status,
             200);
    r = client().Get("/api/v1/drives/2/files/GAME.BIN");
    QCOMPARE(r->status, 200);
    QCOMPARE(QByteArray::fromStdString(r->body), fx::machineCode(2400));
    r = client().Get("/api/v1/drives/2/files/HELLO.BAS?text=1");
    QCOMPARE(QByteArray::fromStdString(r->body), QByteArray(fx::kHelloListing));
    QCOMPARE(fx::readSectorOver(*pty_, 2, 0), fx::tokenizedHello().leftJustified(256, '\xff'));
    QCOMPARE(client().Get("/api/v1/drives/3/files/GAME.BIN")->status, 409); // empty drive

    // A name that would break the header's quoting is saved under a plain one.
    fx::DecbDisk quoted = fx::decbWithFiles();
    fx::putDecbFile(quoted, 3, "Q\"T;X", "BIN", 2, false, {4}, "quoted");
    store("quoted.dsk", quoted.bytes);
    r = client().Get("/api/v1/images/quoted.dsk/files/Q%22T%3BX.BIN");
    QCOMPARE(r->status, 200);
    QCOMPARE(r->body, "quoted");
    QCOMPARE(r->get_header_value("Content-Disposition"), "attachment; filename=\"Q_T_X.BIN\"");
}

// Reads that find nothing, or a disk that cannot be read, say why; no name climbs out of
// the disk or the library.
void TestFilesApi::readRefusals_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("no such file") << "/images/files.dsk/files/NONE.BAS" << 404;
    QTest::newRow("no such image") << "/images/none.dsk/files/HELLO.BAS" << 404;
    QTest::newRow("no such OS-9 path") << "/images/os9.dsk/files/CMDS/none" << 404;
    QTest::newRow("OS-9 path through a file") << "/images/os9.dsk/files/README/x" << 404;
    QTest::newRow("climbs the disk") << "/images/files.dsk/files/../HELLO.BAS" << 404;
    QTest::newRow("climbs, encoded") << "/images/files.dsk/files/%2F..%2F..%2Fhalvex.ini" << 404;
    QTest::newRow("image name climbs") << "/images/..%2Fhalvex.ini/files/X" << 400;
    QTest::newRow("image name is ..") << "/images/../files/X" << 400;
    QTest::newRow("unknown format") << "/images/plain.dsk/files/X" << 409;
    QTest::newRow("no drive 4") << "/drives/4/files/X" << 400;
}

void TestFilesApi::readRefusals()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    store("plain.dsk", QByteArray(1000, 'p'));
    const auto r = client().Get("/api/v1" + path.toStdString());
    QVERIFY(r);
    QCOMPARE(r->status, status);
    QVERIFY2(!errorOf(r).isEmpty(), r->body.c_str());
    QVERIFY(r->body.find("[Control]") == std::string::npos);
}

// A file added without a kind gets one from its name and content; the directory says it,
// and ASCII files have the CoCo's line ends.
void TestFilesApi::kindsFromNameAndContent_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("ascii");
    QTest::addColumn<QByteArray>("stored");
    const QByteArray text = "10 PRINT \"HI\"\n20 END\r\n";
    const QByteArray cr = "10 PRINT \"HI\"\r20 END\r";
    QTest::newRow(".BAS tokenized")
        << "PROG.BAS" << fx::tokenizedHello() << "basic" << false << fx::tokenizedHello();
    QTest::newRow(".BAS text") << "PROG.BAS" << text << "basic" << true << cr;
    QTest::newRow(".BIN") << "GAME.BIN" << fx::machineCode(3000) << "ml" << false
                          << fx::machineCode(3000);
    QTest::newRow(".TXT") << "README.TXT" << text << "data" << true << cr;
    QTest::newRow(".DAT") << "SCORES.DAT" << text << "data" << true << cr;
    QTest::newRow("asked: ml") << "NOTES.TXT?type=ml" << text << "ml" << false << text;
    QTest::newRow("asked: text, binary")
        << "NOTES.TXT?type=text&ascii=0" << text << "text" << false << text;
    QTest::newRow("lower case name") << "prog.bas" << text << "basic" << true << cr;
}

void TestFilesApi::kindsFromNameAndContent()
{
    QFETCH(QString, query);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, type);
    QFETCH(bool, ascii);
    QFETCH(QByteArray, stored);
    const auto r = put("/images/blank.dsk/files/" + query.toStdString(), bytes);
    QVERIFY(r);
    QCOMPARE(r->status, 201);
    const QJsonObject reply = json(r);
    const QString name = reply["name"].toString();
    QCOMPARE(name, query.section('?', 0, 0).toUpper());
    QCOMPARE(reply["type"].toString(), type);
    QCOMPARE(reply["ascii"].toBool(), ascii);
    QCOMPARE(reply["size"].toInt(), stored.size());
    QCOMPARE(qint64(reply["free"].toDouble()), qint64(68 - (stored.size() + 2303) / 2304) * 2304);
    const auto back = client().Get("/api/v1/images/blank.dsk/files/" + name.toStdString());
    QCOMPARE(QByteArray::fromStdString(back->body), stored);
    const QJsonArray files =
        json(client().Get("/api/v1/images/blank.dsk/files"))["files"].toArray();
    QCOMPARE(files.size(), 1);
    QCOMPARE(files[0].toObject()["ascii"].toBool(), ascii);
}

// A file of a name on the disk is replaced only when asked; rename and delete; each write
// leaves a disk whose files read back.
void TestFilesApi::replaceRenameDelete()
{
    auto r = put("/images/files.dsk/files/GAME.BIN", fx::machineCode(100));
    QCOMPARE(r->status, 409);
    QCOMPARE(
        QByteArray::fromStdString(client().Get("/api/v1/images/files.dsk/files/GAME.BIN")->body),
        fx::machineCode(2400));
    r = put("/images/files.dsk/files/GAME.BIN?replace=1", fx::machineCode(100));
    QCOMPARE(r->status, 200);
    QCOMPARE(
        QByteArray::fromStdString(client().Get("/api/v1/images/files.dsk/files/GAME.BIN")->body),
        fx::machineCode(100));

    r = client().Post("/api/v1/images/files.dsk/files/game.bin", R"({"name": "loader.bin"})",
                      "application/json");
    QCOMPARE(r->status, 200);
    QCOMPARE(json(r)["name"].toString(), "LOADER.BIN");
    QCOMPARE(client().Get("/api/v1/images/files.dsk/files/GAME.BIN")->status, 404);
    QCOMPARE(
        QByteArray::fromStdString(client().Get("/api/v1/images/files.dsk/files/LOADER.BIN")->body),
        fx::machineCode(100));
    // A rename onto a name in use, or from one that is not there.
    QCOMPARE(client()
                 .Post("/api/v1/images/files.dsk/files/LOADER.BIN", R"({"name": "HELLO.BAS"})",
                       "application/json")
                 ->status,
             409);
    QCOMPARE(client()
                 .Post("/api/v1/images/files.dsk/files/NONE.BIN", R"({"name": "X.BIN"})",
                       "application/json")
                 ->status,
             404);

    const qint64 before =
        qint64(json(client().Get("/api/v1/images/files.dsk/files"))["free"].toDouble());
    r = client().Delete("/api/v1/images/files.dsk/files/LOADER.BIN");
    QCOMPARE(r->status, 200);
    QCOMPARE(qint64(json(r)["free"].toDouble()), before + 2304);
    QCOMPARE(client().Delete("/api/v1/images/files.dsk/files/LOADER.BIN")->status, 404);
    const QJsonObject listing = json(client().Get("/api/v1/images/files.dsk/files"));
    QCOMPARE(listing["damaged"].toBool(), false);
    QCOMPARE(listing["files"].toArray().size(), 2);
    QCOMPARE(QByteArray::fromStdString(
                 client().Get("/api/v1/images/files.dsk/files/HELLO.BAS?text=1")->body),
             QByteArray(fx::kHelloListing));
}

// Writes refused before anything is written, the image byte for byte as it was.
void TestFilesApi::writeRefusals_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("image");
    const QByteArray put("PUT"), post("POST"), del("DELETE");
    QTest::newRow("name too long")
        << put << "/images/files.dsk/files/ABCDEFGHI.BAS" << QByteArray("x") << 400 << "files.dsk";
    QTest::newRow("extension too long")
        << put << "/images/files.dsk/files/A.BASI" << QByteArray("x") << 400 << "files.dsk";
    QTest::newRow("empty name") << put << "/images/files.dsk/files/.BAS" << QByteArray("x") << 400
                                << "files.dsk";
    QTest::newRow("colon") << put << "/images/files.dsk/files/A:B.BAS" << QByteArray("x") << 400
                           << "files.dsk";
    QTest::newRow("slash") << put << "/images/files.dsk/files/A/B.BAS" << QByteArray("x") << 400
                           << "files.dsk";
    QTest::newRow("climbs") << put << "/images/files.dsk/files/..%2F..%2Fhalvex.ini"
                            << QByteArray("x") << 400 << "files.dsk";
    QTest::newRow("control byte") << put << "/images/files.dsk/files/A%01.BAS" << QByteArray("x")
                                  << 400 << "files.dsk";
    QTest::newRow("unknown type") << put << "/images/files.dsk/files/A.BAS?type=exe"
                                  << QByteArray("x") << 400 << "files.dsk";
    QTest::newRow("ascii 2") << put << "/images/files.dsk/files/A.BAS?ascii=2" << QByteArray("x")
                             << 400 << "files.dsk";
    QTest::newRow("rename to a bad name")
        << post << "/images/files.dsk/files/HELLO.BAS" << QByteArray(R"({"name": "A.B.C"})") << 400
        << "files.dsk";
    QTest::newRow("rename without a name")
        << post << "/images/files.dsk/files/HELLO.BAS" << QByteArray(R"({"to": "X.BAS"})") << 400
        << "files.dsk";
    QTest::newRow("OS-9 image: add")
        << put << "/images/os9.dsk/files/NEW.BIN" << QByteArray("x") << 409 << "os9.dsk";
    QTest::newRow("OS-9 image: delete")
        << del << "/images/os9.dsk/files/README" << QByteArray() << 409 << "os9.dsk";
    QTest::newRow("unknown format")
        << put << "/images/plain.dsk/files/NEW.BIN" << QByteArray("x") << 409 << "plain.dsk";
    QTest::newRow("damaged: looping chain")
        << put << "/images/loop.dsk/files/NEW.BIN" << QByteArray("x") << 409 << "loop.dsk";
    QTest::newRow("damaged: delete")
        << del << "/images/loop.dsk/files/GAME.BIN" << QByteArray() << 409 << "loop.dsk";
    QTest::newRow("no such image")
        << put << "/images/none.dsk/files/NEW.BIN" << QByteArray("x") << 404 << "files.dsk";
    QTest::newRow("a drive's disk")
        << put << "/drives/0/files/NEW.BIN" << QByteArray("x") << 409 << "files.dsk";
}

void TestFilesApi::writeRefusals()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, image);
    store("plain.dsk", QByteArray(1000, 'p'));
    fx::DecbDisk loop = fx::decbWithFiles();
    loop.fat(2) = 1; // GAME.BIN's chain runs back to its first granule
    store("loop.dsk", loop.bytes);
    const QByteArray before = this->image(image);
    const std::string full = "/api/v1" + path.toStdString();
    auto c = client();
    const httplib::Result r = method == "PUT" ? c.Put(full, body.toStdString(), "text/plain")
                              : method == "POST"
                                  ? c.Post(full, body.toStdString(), "application/json")
                                  : c.Delete(full);
    QVERIFY(r);
    QCOMPARE(r->status, status);
    QVERIFY2(!errorOf(r).isEmpty(), r->body.c_str());
    if (image == "os9.dsk")
        QVERIFY2(errorOf(r).startsWith("OS-9 disks are read-only here"), r->body.c_str());
    if (image == "loop.dsk") // the reader's reason, as the listing gives it
        QVERIFY2(errorOf(r).contains(
                     json(client().Get("/api/v1/images/loop.dsk/files"))["problem"].toString()),
                 r->body.c_str());
    QCOMPARE(this->image(image), before);
    for (const QString& file : QDir(library_).entryList(QDir::Hidden | QDir::Files))
        QVERIFY2(!file.startsWith('.'), qPrintable(file)); // no temporary file left
}

// A file larger than the free space is refused before anything is written, naming what is
// free; a file that fills the disk exactly fits.
void TestFilesApi::fullDiskAndDirectory()
{
    // GAME.BIN, HELLO.BAS and NOTES.TXT hold 4 granules: 64 are free.
    const QByteArray before = image("files.dsk");
    auto r = put("/images/files.dsk/files/BIG.BIN", fx::machineCode(64 * 2304 + 1));
    QCOMPARE(r->status, 507);
    QVERIFY2(errorOf(r).contains("64") && errorOf(r).contains("free"), r->body.c_str());
    QCOMPARE(image("files.dsk"), before);
    r = put("/images/files.dsk/files/BIG.BIN", fx::machineCode(64 * 2304));
    QCOMPARE(r->status, 201);
    QCOMPARE(json(r)["free"].toInt(), 0);
    QCOMPARE(
        QByteArray::fromStdString(client().Get("/api/v1/images/files.dsk/files/BIG.BIN")->body),
        fx::machineCode(64 * 2304));
    r = put("/images/files.dsk/files/ONE.BIN", "1");
    QCOMPARE(r->status, 507);
    QVERIFY2(errorOf(r).contains("free"), r->body.c_str());
    // The largest upload there is: a whole empty disk's worth.
    r = put("/images/blank.dsk/files/ALL.BIN", fx::machineCode(68 * 2304));
    QCOMPARE(r->status, 201);
    QCOMPARE(json(r)["free"].toInt(), 0);
}

// A disk in a drive is the CoCo's: writes to its files are refused with the same words
// through the library and the drive, reads are not; after the eject they work.
void TestFilesApi::inDriveRefused()
{
    QCOMPARE(client()
                 .Post("/api/v1/drives/1/insert", R"({"image": "files.dsk"})", "application/json")
                 ->status,
             200);
    const QByteArray before = image("files.dsk");
    auto c = client();
    const httplib::Result writes[] = {
        c.Put("/api/v1/images/files.dsk/files/NEW.BIN", "x", "application/octet-stream"),
        c.Delete("/api/v1/images/files.dsk/files/HELLO.BAS"),
        c.Post("/api/v1/images/files.dsk/files/HELLO.BAS", R"({"name": "X.BAS"})",
               "application/json"),
        c.Put("/api/v1/drives/1/files/NEW.BIN", "x", "application/octet-stream"),
        c.Delete("/api/v1/drives/1/files/HELLO.BAS"),
        c.Post("/api/v1/drives/1/files/HELLO.BAS", R"({"name": "X.BAS"})", "application/json"),
    };
    for (const httplib::Result& r : writes) {
        QVERIFY(r);
        QCOMPARE(r->status, 409);
        QCOMPARE(errorOf(r), kEjectFirst);
    }
    // Said before the body is sent: the client need not send a byte of it.
    const int fd = connectTo(port_);
    const QByteArray head = "PUT /api/v1/images/files.dsk/files/NEW.BIN HTTP/1.1\r\nHost: x\r\n"
                            "Authorization: Bearer " +
                            key_ + "\r\nContent-Length: 100000\r\n\r\n";
    QCOMPARE(::write(fd, head.constData(), size_t(head.size())), head.size());
    const QByteArray early = readAll(fd);
    ::close(fd);
    QVERIFY2(early.startsWith("HTTP/1.1 409") && early.contains("eject it first"),
             early.constData());
    QCOMPARE(image("files.dsk"), before);
    QCOMPARE(client().Get("/api/v1/images/files.dsk/files/HELLO.BAS")->status, 200);
    QCOMPARE(client().Post("/api/v1/drives/1/eject")->status, 200);
    QCOMPARE(put("/images/files.dsk/files/NEW.BIN", "x")->status, 201);
}

// Writes racing inserts of the same image: each write either lands while the image is out
// of the drives or is refused; a drive never holds a file that a write replaced.
void TestFilesApi::writeRacesInsert()
{
    const QString fds = QString("/proc/%1/fd").arg(halvex_->process.processId());
    std::atomic<bool> stop{false};
    std::atomic<int> stored{0}, refused{0}, other{0};
    std::thread writer([&] {
        auto c = client();
        for (int i = 0; !stop; ++i)
            if (auto r =
                    c.Put("/api/v1/images/blank.dsk/files/RACE.BIN?replace=1",
                          fx::machineCode(100 + i % 50).toStdString(), "application/octet-stream"))
                (r->status < 300 ? stored : errorOf(r) == kEjectFirst ? refused : other)++;
    });
    int replacedWhileMounted = 0;
    QElapsedTimer running;
    running.start();
    while ((running.elapsed() < 3000 || stored < 3 || refused < 3) && running.elapsed() < 60000) {
        if (client()
                .Post("/api/v1/drives/0/insert", R"({"image": "blank.dsk"})", "application/json")
                ->status == 200) {
            QTest::qWait(5);
            for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
                char target[4096];
                const ssize_t n = ::readlink(QFile::encodeName(fds + '/' + fd).constData(), target,
                                             sizeof target);
                const QByteArray link(target, n > 0 ? n : 0);
                if (link.contains("blank.dsk") && link.endsWith(" (deleted)"))
                    ++replacedWhileMounted;
            }
        }
        QCOMPARE(client().Post("/api/v1/drives/0/eject")->status, 200);
    }
    stop = true;
    writer.join();
    QVERIFY(stored > 0 && refused > 0);
    QCOMPARE(other.load(), 0);
    QCOMPARE(replacedWhileMounted, 0);
    QCOMPARE(json(client().Get("/api/v1/images/blank.dsk/files"))["damaged"].toBool(), false);
}

// An image with a JVC header keeps it; the sectors after it are edited.
void TestFilesApi::headerKept()
{
    const QByteArray header = QByteArray::fromHex("12"); // 18 sectors a track
    store("jvc.dsk", header + fx::decbWithFiles().bytes);
    QCOMPARE(put("/images/jvc.dsk/files/NEW.BIN", fx::machineCode(500))->status, 201);
    const QByteArray after = image("jvc.dsk");
    QCOMPARE(after.size(), header.size() + halvex::decb::kDiskBytes);
    QVERIFY(after.startsWith(header));
    QCOMPARE(QByteArray::fromStdString(client().Get("/api/v1/images/jvc.dsk/files/NEW.BIN")->body),
             fx::machineCode(500));
    QCOMPARE(QByteArray::fromStdString(
                 client().Get("/api/v1/images/jvc.dsk/files/HELLO.BAS?text=1")->body),
             QByteArray(fx::kHelloListing));
}

// A body over the largest file a disk holds (by its length or as it comes), a client that
// vanishes halfway, and requests sent together on one connection: the image is as it was,
// or as the one whole request left it.
void TestFilesApi::hostileUploads()
{
    const QByteArray before = image("files.dsk");
    const int largest = 68 * 2304;
    auto r = put("/images/files.dsk/files/HUGE.BIN", QByteArray(largest + 1, 'h'));
    QCOMPARE(r->status, 413);
    QVERIFY2(errorOf(r).contains("156672"), r->body.c_str());
    const QByteArray chunks(largest * 2, 'c');
    auto c = client();
    r = c.Put(
        "/api/v1/images/files.dsk/files/HUGE.BIN",
        [&](size_t offset, httplib::DataSink& sink) {
            const size_t n = std::min<size_t>(30000, size_t(chunks.size()) - offset);
            sink.write(chunks.constData() + offset, n);
            if (offset + n == size_t(chunks.size()))
                sink.done();
            return true;
        },
        "application/octet-stream");
    QVERIFY(r);
    QCOMPARE(r->status, 413);
    QCOMPARE(image("files.dsk"), before);

    // Gone after half its body.
    int fd = connectTo(port_);
    const QByteArray head = "PUT /api/v1/images/files.dsk/files/HALF.BIN HTTP/1.1\r\nHost: x\r\n"
                            "Authorization: Bearer " +
                            key_ + "\r\nContent-Length: 4000\r\n\r\n" + QByteArray(2000, 'x');
    QCOMPARE(::write(fd, head.constData(), size_t(head.size())), head.size());
    QTest::qWait(200);
    ::close(fd);
    QTest::qWait(500);
    QCOMPARE(image("files.dsk"), before);
    QCOMPARE(client().Get("/api/v1/images/files.dsk/files/HALF.BIN")->status, 404);

    // An upload, a read and a delete on one connection, in order.
    fd = connectTo(port_);
    const QByteArray auth = "Authorization: Bearer " + key_ + "\r\n";
    const QByteArray all =
        "PUT /api/v1/images/files.dsk/files/PIPE.BIN HTTP/1.1\r\nHost: x\r\n" + auth +
        "Content-Length: 5\r\n\r\nPIPED" +
        "GET /api/v1/images/files.dsk/files/PIPE.BIN HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" +
        "DELETE /api/v1/images/files.dsk/files/HELLO.BAS HTTP/1.1\r\nHost: x\r\n" + auth +
        "Connection: close\r\n\r\n";
    QCOMPARE(::write(fd, all.constData(), size_t(all.size())), all.size());
    const QByteArray got = readAll(fd);
    ::close(fd);
    const qsizetype created = got.indexOf("HTTP/1.1 201"), read = got.indexOf("\r\n\r\nPIPED"),
                    deleted = got.lastIndexOf("HTTP/1.1 200");
    QVERIFY2(created >= 0 && read > created && deleted > read, got.constData());
    QCOMPARE(client().Get("/api/v1/images/files.dsk/files/HELLO.BAS")->status, 404);
    QCOMPARE(
        QByteArray::fromStdString(client().Get("/api/v1/images/files.dsk/files/PIPE.BIN")->body),
        QByteArray("PIPED"));
}

QTEST_GUILESS_MAIN(TestFilesApi)
#include "tst_filesapi.moc"
