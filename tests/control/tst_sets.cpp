// Disk sets through the real program (headless) over loopback: saved, listed, loaded and
// removed with the API and with halvex ctl, the CoCo reading each drive's image after a
// load; the next and previous disk of a sequence; a set whose image went; a hand-edited
// set that reaches out of the library; an image another program holds; a zip's disks
// offered as a set.
#include "../e2e/HalvexProcess.h"
#include "ControlTesting.h"
#include "KeyedClient.h"
#include "Pty.h"
#include "ZipFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

using halvex::test::Halvex;
using halvex::test::makeZip;
using halvex::test::Pty;

using halvex::test::freePort;
using halvex::test::keyedClient;

namespace {

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An image whose every byte says which it is.
QByteArray image(char c)
{
    return QByteArray(768, c);
}

QJsonObject object(const std::string& body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

QJsonArray array(const std::string& body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).array();
}

std::string json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

class TestSets final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void saveLoadListRemove();
    void nextAndPrevious();
    void deletedImage();
    void handEditedSet_data();
    void handEditedSet();
    void heldByAnotherProgram();
    void ctlCommands();
    void ctlUsage_data();
    void ctlUsage();
    void zipOffersASet();

private:
    int ctl(const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr);
    QByteArray read(int drive) { return halvex::test::readSectorOver(*pty_, drive, 1); }
    httplib::Client client();
    httplib::Result put(const std::string& set, const QJsonObject& body);
    httplib::Result load(const std::string& set);
    QString driveImage(int n);

    std::unique_ptr<Pty> pty_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<Halvex> halvex_;
    QString ini_, library_;
    QByteArray key_;
    int port_ = 0;
};

// A program on a settings file of its own, the CoCo on a pseudo-terminal, a library with
// boot.dsk, data.dsk and g1..g3.dsk.
void TestSets::init()
{
    pty_ = std::make_unique<Pty>();
    home_ = std::make_unique<QTemporaryDir>();
    QVERIFY(pty_->ok() && home_->isValid());
    library_ = home_->path() + "/library";
    ini_ = home_->path() + "/halvex.ini";
    QVERIFY(QDir().mkpath(library_));
    for (const auto& [name, c] :
         std::initializer_list<std::pair<const char*, char>>{{"boot.dsk", 'b'},
                                                             {"data.dsk", 'd'},
                                                             {"g1.dsk", '1'},
                                                             {"g2.dsk", '2'},
                                                             {"g3.dsk", '3'}})
        QVERIFY(writeFile(library_ + '/' + name, image(c)));
    QVERIFY(writeFile(ini_, QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Library]\nFolder=%2\n"
                                    "[Control]\nListen=127.0.0.1:%3\nMaxUpload=100000\n")
                                .arg(pty_->slavePath(), library_)
                                .arg(freePort())
                                .toUtf8()));
    halvex_ = std::make_unique<Halvex>(
        home_->path(),
        QStringList{"--headless", "--config", ini_, "--print-to", home_->path() + "/printed.txt"});
    const auto published = halvex::test::waitForControl(home_->path(), ini_);
    QVERIFY(published.published && published.port > 0);
    key_ = published.key;
    port_ = published.port;
}

void TestSets::cleanup()
{
    if (halvex_)
        QVERIFY(halvex_->terminate());
    halvex_.reset();
    pty_.reset();
    home_.reset();
}

httplib::Client TestSets::client()
{
    return keyedClient(port_, key_);
}

httplib::Result TestSets::put(const std::string& set, const QJsonObject& body)
{
    return client().Put("/api/v1/sets/" + set, json(body), "application/json");
}

httplib::Result TestSets::load(const std::string& set)
{
    return client().Post("/api/v1/sets/" + set + "/load", "", "application/json");
}

QString TestSets::driveImage(int n)
{
    const auto res = client().Get("/api/v1/status");
    return res ? object(res->body)["drives"].toArray()[n].toObject()["image"].toString()
               : QString("(no reply)");
}

int TestSets::ctl(const QStringList& args, QByteArray* out, QByteArray* err)
{
    return halvex::test::runCtl(HALVEX_BIN, ini_, args, out, err);
}

// The API from a saved set to the CoCo reading both drives; a drive the set leaves out
// keeps its disk; the list, a replace, and the removal.
void TestSets::saveLoadListRemove()
{
    auto res =
        client().Post("/api/v1/drives/3/insert", R"({"image":"g3.dsk"})", "application/json");
    QVERIFY(res && res->status == 200);
    res = put("Ultima", QJsonObject{{"drives", QJsonObject{{"0", QJsonArray{"boot.dsk"}},
                                                           {"1", QJsonArray{"data.dsk"}}}}});
    QVERIFY(res);
    QCOMPARE(res->status, 201);
    QVERIFY(
        readFile(library_ + "/Ultima.set").contains("drive 0 = boot.dsk\ndrive 1 = data.dsk\n"));
    res = load("Ultima");
    QVERIFY(res);
    QCOMPARE(res->status, 200);
    const QJsonObject loaded = object(res->body);
    QCOMPARE(loaded["inserted"].toObject(), (QJsonObject{{"0", "boot.dsk"}, {"1", "data.dsk"}}));
    QCOMPARE(loaded["failed"].toArray(), QJsonArray());
    QCOMPARE(read(0), QByteArray(256, 'b'));
    QCOMPARE(read(1), QByteArray(256, 'd'));
    QCOMPARE(read(3), QByteArray(256, '3')); // left as it was
    QCOMPARE(driveImage(3), "g3.dsk");

    // The disks change places: each leaves its drive for the other's.
    res = put("swap", QJsonObject{{"drives", QJsonObject{{"0", QJsonArray{"data.dsk"}},
                                                         {"1", QJsonArray{"boot.dsk"}}}}});
    QVERIFY(res && res->status == 201);
    res = load("swap");
    QVERIFY(res && res->status == 200);
    QCOMPARE(object(res->body)["failed"].toArray(), QJsonArray());
    QCOMPARE(read(0), QByteArray(256, 'd'));
    QCOMPARE(read(1), QByteArray(256, 'b'));

    res = client().Get("/api/v1/sets");
    QVERIFY(res && res->status == 200);
    const QJsonArray list = array(res->body);
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].toObject(),
             (QJsonObject{{"name", "swap"},
                          {"drives", QJsonObject{{"0", QJsonArray{"data.dsk"}},
                                                 {"1", QJsonArray{"boot.dsk"}}}},
                          {"missing", QJsonArray()}}));
    QCOMPARE(list[1].toObject()["name"].toString(), "Ultima");
    // Sets are no images.
    res = client().Get("/api/v1/images");
    QVERIFY(res);
    QVERIFY(!QByteArray::fromStdString(res->body).contains(".set"));

    res = put("Ultima", QJsonObject{{"drives", QJsonObject{{"2", QJsonArray{"g1.dsk"}}}}});
    QVERIFY(res);
    QCOMPARE(res->status, 200); // replaced
    res = client().Delete("/api/v1/sets/Ultima");
    QVERIFY(res);
    QCOMPARE(res->status, 204);
    res = client().Get("/api/v1/sets/Ultima");
    QVERIFY(res);
    QCOMPARE(res->status, 404);
    QVERIFY(!QFile::exists(library_ + "/Ultima.set"));
    res = load("Ultima");
    QVERIFY(res);
    QCOMPARE(res->status, 404);
    for (const auto& [body, status] : std::initializer_list<std::pair<const char*, int>>{
             {R"({"drives":{}})", 400},
             {R"({"drives":{"4":["g1.dsk"]}})", 400},
             {R"({"drives":{"0":"g1.dsk"}})", 400},
             {R"({"drives":{"0":["../g1.dsk"]}})", 400},
             {R"({"drives":{"0":[1]}})", 400}}) {
        res = client().Put("/api/v1/sets/bad", body, "application/json");
        QVERIFY(res);
        QVERIFY2(res->status == status, body);
    }
    res =
        client().Put("/api/v1/sets/.hidden", R"({"drives":{"0":["g1.dsk"]}})", "application/json");
    QVERIFY(res);
    QCOMPARE(res->status, 400);
}

// Three disks in drive 2: next and previous go round at both ends, the CoCo reads each;
// the place follows a disk inserted by hand; a drive without a sequence has no next.
void TestSets::nextAndPrevious()
{
    auto res =
        put("game",
            QJsonObject{{"drives", QJsonObject{{"2", QJsonArray{"g1.dsk", "g2.dsk", "g3.dsk"}}}}});
    QVERIFY(res && res->status == 201);
    res = load("game");
    QVERIFY(res && res->status == 200);
    QCOMPARE(object(res->body)["drives"].toArray()[2].toObject()["sequence"].toObject(),
             (QJsonObject{{"set", "game"},
                          {"position", 1},
                          {"count", 3},
                          {"images", QJsonArray{"g1.dsk", "g2.dsk", "g3.dsk"}}}));
    QCOMPARE(read(2), QByteArray(256, '1'));
    const struct {
        const char* action;
        char disk;
        int position;
    } steps[] = {
        {"next", '2', 2}, {"next", '3', 3}, {"next", '1', 1}, {"prev", '3', 3}, {"prev", '2', 2}};
    for (const auto& step : steps) {
        res = client().Post(std::string("/api/v1/drives/2/") + step.action, "", "application/json");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        const QJsonObject drive = object(res->body);
        QCOMPARE(drive["image"].toString(), QString("g%1.dsk").arg(step.disk));
        QCOMPARE(drive["sequence"].toObject()["position"].toInt(), step.position);
        QCOMPARE(read(2), QByteArray(256, step.disk));
    }
    res = client().Post("/api/v1/drives/2/insert", R"({"image":"g3.dsk"})", "application/json");
    QVERIFY(res && res->status == 200);
    QCOMPARE(object(res->body)["sequence"].toObject()["position"].toInt(), 3);
    res = client().Post("/api/v1/drives/2/next", "", "application/json");
    QVERIFY(res && res->status == 200);
    QCOMPARE(read(2), QByteArray(256, '1'));
    // Another image: no sequence, and no next until the set is loaded again.
    res = client().Post("/api/v1/drives/2/insert", R"({"image":"boot.dsk"})", "application/json");
    QVERIFY(res && res->status == 200);
    QVERIFY(object(res->body)["sequence"].isNull());
    for (const char* path : {"/api/v1/drives/2/next", "/api/v1/drives/0/prev"}) {
        res = client().Post(path, "", "application/json");
        QVERIFY(res);
        QCOMPARE(res->status, 409);
        QVERIFY(object(res->body)["error"].toString().contains("not in a sequence"));
    }
    res = client().Post("/api/v1/drives/4/next", "", "application/json");
    QVERIFY(res);
    QCOMPARE(res->status, 400);
}

// An image of the set was deleted: the rest goes in, the drive that needed it keeps its
// disk, and the reply names what is missing; a sequence starts at its first image there.
void TestSets::deletedImage()
{
    auto res =
        client().Post("/api/v1/drives/3/insert", R"({"image":"data.dsk"})", "application/json");
    QVERIFY(res && res->status == 200);
    res = put("s", QJsonObject{{"drives", QJsonObject{{"0", QJsonArray{"boot.dsk"}},
                                                      {"1", QJsonArray{"g1.dsk", "g2.dsk"}},
                                                      {"3", QJsonArray{"g3.dsk"}}}}});
    QVERIFY(res && res->status == 201);
    QVERIFY(QFile::remove(library_ + "/g3.dsk"));
    QVERIFY(QFile::remove(library_ + "/g1.dsk"));
    res = client().Get("/api/v1/sets/s");
    QVERIFY(res && res->status == 200);
    QCOMPARE(object(res->body)["missing"].toArray(), (QJsonArray{"g1.dsk", "g3.dsk"}));
    res = load("s");
    QVERIFY(res);
    QCOMPARE(res->status, 200);
    const QJsonObject reply = object(res->body);
    QCOMPARE(reply["inserted"].toObject(), (QJsonObject{{"0", "boot.dsk"}, {"1", "g2.dsk"}}));
    QCOMPARE(reply["missing"].toArray(), (QJsonArray{"g1.dsk", "g3.dsk"}));
    QCOMPARE(reply["failed"].toArray().size(), 1);
    QCOMPARE(reply["failed"].toArray()[0].toObject()["drive"].toInt(), 3);
    QCOMPARE(reply["failed"].toArray()[0].toObject()["image"].toString(), "g3.dsk");
    QCOMPARE(read(0), QByteArray(256, 'b'));
    QCOMPARE(read(1), QByteArray(256, '2'));
    QCOMPARE(read(3), QByteArray(256, 'd'));
    // The sequence's next is the missing one: said, and the drive keeps disk 2.
    res = client().Post("/api/v1/drives/1/next", "", "application/json");
    QVERIFY(res);
    QCOMPARE(res->status, 404);
    QVERIFY2(object(res->body)["error"].toString().contains("disk 1 of 2, \"g1.dsk\""),
             res->body.c_str());
    QCOMPARE(read(1), QByteArray(256, '2'));
    QByteArray out, err;
    QCOMPARE(ctl({"set", "load", "s"}, &out, &err), 1);
    QVERIFY2(err.contains("not in the library: g1.dsk, g3.dsk"), err.constData());
    QVERIFY2(err.contains("drive 3 keeps its disk: None of its images is in the library (g3.dsk)"),
             err.constData());
    QVERIFY2(out.contains("drive 0: boot.dsk\n"), out.constData());
}

// A set file written by hand that names something outside the library is refused whole:
// no drive changes, and the reply says which name and why.
void TestSets::handEditedSet_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("said");
    QTest::newRow("up") << QByteArray("drive 1 = ../outside.dsk")
                        << QString("Line 2 of the set file names \"../outside.dsk\", which is not "
                                   "an image of the library");
    QTest::newRow("absolute") << QByteArray("drive 1 = ") + QFile::encodeName(QDir::tempPath()) +
                                     "/outside.dsk"
                              << QString("which is not an image of the library");
    QTest::newRow("encoded") << QByteArray("drive 1 = ..%2Foutside.dsk")
                             << QString("\"../outside.dsk\"");
    QTest::newRow("hidden") << QByteArray("drive 1 = .upload-0") << QString("cannot start with");
}

void TestSets::handEditedSet()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, said);
    QVERIFY(writeFile(home_->path() + "/outside.dsk", image('x')));
    QVERIFY(writeFile(library_ + "/evil.set", "drive 0 = boot.dsk\n" + line + '\n'));
    auto res =
        client().Post("/api/v1/drives/1/insert", R"({"image":"data.dsk"})", "application/json");
    QVERIFY(res && res->status == 200);
    res = load("evil");
    QVERIFY(res);
    QCOMPARE(res->status, 409);
    QVERIFY2(object(res->body)["error"].toString().contains(said), res->body.c_str());
    QCOMPARE(driveImage(0), QString());
    QCOMPARE(read(1), QByteArray(256, 'd'));
    res = client().Get("/api/v1/sets");
    QVERIFY(res);
    QVERIFY(array(res->body)[0].toObject()["error"].toString().contains(said));
    QByteArray out, err;
    QCOMPARE(ctl({"set", "load", "evil"}, &out, &err), 1);
    QVERIFY2(err.contains(said.toUtf8()), err.constData());
}

// An image that another program holds leaves its drive as it was, named in the reply;
// the other drives are loaded.
void TestSets::heldByAnotherProgram()
{
    auto res =
        client().Post("/api/v1/drives/1/insert", R"({"image":"g3.dsk"})", "application/json");
    QVERIFY(res && res->status == 200);
    const int held = ::open(QFile::encodeName(library_ + "/data.dsk").constData(), O_RDWR);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
    res = put("s", QJsonObject{{"drives", QJsonObject{{"0", QJsonArray{"boot.dsk"}},
                                                      {"1", QJsonArray{"data.dsk"}}}}});
    QVERIFY(res && res->status == 201);
    res = load("s");
    ::close(held);
    QVERIFY(res && res->status == 200);
    const QJsonArray failed = object(res->body)["failed"].toArray();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0].toObject()["drive"].toInt(), 1);
    QVERIFY(failed[0].toObject()["error"].toString().contains("another program"));
    QCOMPARE(read(0), QByteArray(256, 'b'));
    QCOMPARE(read(1), QByteArray(256, '3'));
    QCOMPARE(driveImage(1), "g3.dsk");
}

// ctl: a set of what the drives hold (a drive in a sequence with its whole sequence), of
// images named on the command line, the list, a load the CoCo reads, next and previous,
// the removal.
void TestSets::ctlCommands()
{
    QByteArray out, err;
    QCOMPARE(ctl({"set", "save", "game", "--drive", "2", "g1.dsk", "g2.dsk", "g3.dsk", "--drive",
                  "0", "boot.dsk"},
                 &out, &err),
             0);
    QCOMPARE(out, "Saved set game\n  drive 0: boot.dsk\n  drive 2: g1.dsk, g2.dsk, g3.dsk\n");
    QCOMPARE(ctl({"set", "load", "game"}, &out, &err), 0);
    QCOMPARE(out, "drive 0: boot.dsk\ndrive 2: g1.dsk, disk 1 of 3 of set game\n");
    QCOMPARE(read(0), QByteArray(256, 'b'));
    QCOMPARE(read(2), QByteArray(256, '1'));
    QCOMPARE(ctl({"prev", "2"}, &out), 0);
    QCOMPARE(out, "drive 2: g3.dsk, disk 3 of 3 of set game\n");
    QCOMPARE(read(2), QByteArray(256, '3'));
    QCOMPARE(ctl({"next", "2"}, &out), 0);
    QCOMPARE(out, "drive 2: g1.dsk, disk 1 of 3 of set game\n");
    QCOMPARE(ctl({"next", "0"}, &out, &err), 1);
    QVERIFY2(err.contains("not in a sequence"), err.constData());

    QCOMPARE(ctl({"insert", "1", "data.dsk"}), 0);
    QCOMPARE(ctl({"set", "save", "now"}, &out, &err), 0);
    QCOMPARE(out, "Saved set now\n  drive 0: boot.dsk\n  drive 1: data.dsk\n  drive 2: g1.dsk, "
                  "g2.dsk, g3.dsk\n");
    QCOMPARE(ctl({"set", "save", "now", "--drive", "3", "g2.dsk"}, &out), 0);
    QVERIFY(out.startsWith("Replaced set now\n"));
    QCOMPARE(ctl({"sets"}, &out), 0);
    QCOMPARE(out, "game\n  drive 0: boot.dsk\n  drive 2: g1.dsk, g2.dsk, g3.dsk\n"
                  "now\n  drive 3: g2.dsk\n");
    QCOMPARE(ctl({"--json", "sets"}, &out), 0);
    QCOMPARE(QJsonDocument::fromJson(out).array().size(), 2);
    QCOMPARE(ctl({"set", "rm", "now"}, &out), 0);
    QCOMPARE(out, "Removed set now\n");
    QCOMPARE(ctl({"set", "rm", "now"}, &out, &err), 1);
    QCOMPARE(ctl({"set", "load", "now"}, &out, &err), 1);
    QVERIFY2(err.contains("No set of that name"), err.constData());
    QCOMPARE(ctl({"eject", "0"}), 0);
    QCOMPARE(ctl({"eject", "1"}), 0);
    QCOMPARE(ctl({"eject", "2"}), 0);
    QCOMPARE(ctl({"set", "save", "nothing"}, &out, &err), 1);
    QVERIFY2(err.contains("nothing to save"), err.constData());
}

void TestSets::ctlUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("problem");
    QTest::newRow("set word") << QStringList{"set", "show", "x"}
                              << QByteArray("set takes save, load or rm");
    QTest::newRow("set without name")
        << QStringList{"set", "load"} << QByteArray("wrong number of arguments for \"set\"");
    QTest::newRow("drive 4") << QStringList{"set", "save", "x", "--drive", "4", "a.dsk"}
                             << QByteArray("--drive takes a drive, 0 to 3, and its images");
    QTest::newRow("drive without images") << QStringList{"set", "save", "x", "--drive", "1"}
                                          << QByteArray("--drive 1 takes one or more images");
    QTest::newRow("drive with load") << QStringList{"set", "load", "x", "--drive", "1", "a.dsk"}
                                     << QByteArray("--drive goes with set save");
    QTest::newRow("next 4") << QStringList{"next", "4"}
                            << QByteArray("there is no drive \"4\"; the drives are 0 to 3");
    QTest::newRow("prev alone") << QStringList{"prev"}
                                << QByteArray("wrong number of arguments for \"prev\"");
}

// A wrong command line is a usage error (2) and sends nothing.
void TestSets::ctlUsage()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, problem);
    QByteArray out, err;
    QCOMPARE(ctl(args, &out, &err), 2);
    QVERIFY2(err.startsWith("halvex ctl: " + problem + "\nusage: halvex ctl "), err.constData());
}

// A zip with several disks is offered as a set, its disks in the order a person expects;
// ctl prints the command that saves it.
void TestSets::zipOffersASet()
{
    const QString zip = home_->path() + "/Ultima IV.zip";
    QVERIFY(makeZip(zip, {{"Disk 10.dsk", "x"}, {"Disk 2.dsk", "y"}, {"Disk 1.dsk", "z"}}));
    QByteArray out, err;
    QCOMPARE(ctl({"put", zip}, &out, &err), 0);
    QCOMPARE(out, "Stored Disk 10.dsk, Disk 2.dsk, Disk 1.dsk from Ultima IV.zip in the library\n"
                  "These disks can become a set: halvex ctl set save 'Ultima IV' --drive 0 "
                  "'Disk 1.dsk' 'Disk 2.dsk' 'Disk 10.dsk'\n");
    const QByteArray bytes = readFile(zip);
    const auto res = client().Put("/api/v1/images/u.zip?replace=1", bytes.toStdString(),
                                  "application/octet-stream");
    QVERIFY(res);
    QCOMPARE(res->status, 201);
    QCOMPARE(object(res->body)["set"].toObject(),
             (QJsonObject{{"name", "u"},
                          {"drives", QJsonObject{{"0", QJsonArray{"Disk 1.dsk", "Disk 2.dsk",
                                                                  "Disk 10.dsk"}}}},
                          {"missing", QJsonArray()}}));
    // One image: nothing to offer.
    QVERIFY(makeZip(zip, {{"one.dsk", "o"}}));
    QCOMPARE(ctl({"put", zip}, &out), 0);
    QVERIFY2(!out.contains("set"), out.constData());
}

QTEST_GUILESS_MAIN(TestSets)
#include "tst_sets.moc"
