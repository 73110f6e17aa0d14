#include "AsPath.h"
#include "Fakes.h"
#include "FilePermissions.h"
#include "control/ImageLibrary.h"
#include "drives/VirtualDrive.h"
#include "platform/NativePath.h"
#include "server/Server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace halvex;
using namespace halvex::test;

namespace {

std::optional<FileId> idOfPath(const QString& path)
{
    struct stat st {};
    if (::stat(nativePath(path).constData(), &st) != 0)
        return std::nullopt;
    return FileId::of(st);
}

// Runs call on the main thread and waits for it, as the control API's workers do.
template <class Call> void onMain(Call&& call)
{
    QMetaObject::invokeMethod(qApp, std::forward<Call>(call), Qt::BlockingQueuedConnection);
}

// A library folder with one image "a.dsk", a folder outside it, and a drive.
struct LibraryRig {
    QTemporaryDir dir;
    QString folder = dir.path() + "/lib";
    QString outside = dir.path() + "/outside";
    std::unique_ptr<ImageLibrary> library;
    TVDrive drive;

    LibraryRig()
    {
        QDir().mkpath(outside);
        library = std::make_unique<ImageLibrary>(asPath(folder));
        writeFile(folder, "a.dsk", QByteArray(512, 'a'));
        writeFile(folder, "b.dsk", QByteArray(512, 'b'));
        writeFile(outside, "o.dsk", QByteArray(512, 'o'));
    }
    bool link(const QString& target, const QString& at) const { return QFile::link(target, at); }
    // What a drive list looks like with this rig's drive as drive 2.
    MountedFiles mounted() const { return {std::nullopt, std::nullopt, drive.mountedFile(), {}}; }
};

// How the drive got its disk in a row of the mounted table.
enum class Setup {
    Empty,              // nothing in the drive
    OtherFile,          // b.dsk in the drive
    Plain,              // x is a file, in the drive through the library
    LinkInFolder,       // x is a link to a.dsk, and a.dsk is in the drive
    MountedFromOutside, // x is a file; the drive opened it through a link outside the folder
    LinkToOutside,      // x is a link to a file outside the folder, and that file is in the drive
    HardLink,           // x is a second name of a.dsk, in the drive
    ReplacedAfterMount, // x was in the drive, then another program put a new file at x
};

} // namespace

Q_DECLARE_METATYPE(Setup)

// The image library's guard of mounted images: a name that ends at a file a drive holds
// (by any path or link) is neither removed nor replaced by an upload, and a drive takes
// its image from the library by descriptor.
class TestImageLibrary : public QObject {
    Q_OBJECT
private slots:
    void mountedIsKept_data();
    void mountedIsKept();
    void openForMount_data();
    void openForMount();
    void serverInsertsByDescriptor();
    void replaceRacingInserts();
};

void TestImageLibrary::mountedIsKept_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<bool>("upload"); // else remove
    QTest::addColumn<bool>("refused");
    const struct {
        const char* name;
        Setup setup;
        bool refused;
    } rows[] = {
        {"empty drive", Setup::Empty, false},
        {"another file in the drive", Setup::OtherFile, false},
        {"plain file", Setup::Plain, true},
        {"link in the folder to the mounted file", Setup::LinkInFolder, true},
        {"mounted through a link from outside the folder", Setup::MountedFromOutside, true},
        {"link to a mounted file outside the folder", Setup::LinkToOutside, true},
        {"second hard link of the mounted file", Setup::HardLink, true},
        {"replaced by another program after the mount", Setup::ReplacedAfterMount, false},
    };
    for (const auto& row : rows)
        for (const bool upload : {false, true})
            QTest::newRow(qPrintable(QString("%1: %2").arg(upload ? "upload" : "remove", row.name)))
                << row.setup << upload << row.refused;
}

void TestImageLibrary::mountedIsKept()
{
    QFETCH(Setup, setup);
    QFETCH(bool, upload);
    QFETCH(bool, refused);
    LibraryRig rig;
    QVERIFY(rig.library->isOpen());
    const QString x = rig.folder + "/x.dsk";
    auto mountByLibrary = [&](const QByteArray& name) {
        ApiError error;
        bool readOnly = true;
        QString path;
        const int fd = rig.library->openForMount(name, &error, &readOnly, &path);
        return fd >= 0 && rig.drive.SetDiskFile(fd, path);
    };
    switch (setup) {
    case Setup::Empty:
        writeFile(rig.folder, "x.dsk", "x");
        break;
    case Setup::OtherFile:
        writeFile(rig.folder, "x.dsk", "x");
        QVERIFY(mountByLibrary("b.dsk"));
        break;
    case Setup::Plain:
        writeFile(rig.folder, "x.dsk", "x");
        QVERIFY(mountByLibrary("x.dsk"));
        break;
    case Setup::LinkInFolder:
        QVERIFY(rig.link("a.dsk", x));
        QVERIFY(mountByLibrary("a.dsk"));
        break;
    case Setup::MountedFromOutside:
        writeFile(rig.folder, "x.dsk", "x");
        QVERIFY(rig.link(x, rig.outside + "/via.dsk"));
        rig.drive.SetDiskPath(rig.outside + "/via.dsk");
        QVERIFY(rig.drive.isLoaded());
        break;
    case Setup::LinkToOutside:
        QVERIFY(rig.link(rig.outside + "/o.dsk", x));
        rig.drive.SetDiskPath(rig.outside + "/o.dsk");
        QVERIFY(rig.drive.isLoaded());
        break;
    case Setup::HardLink:
        QCOMPARE(::link(nativePath(rig.folder + "/a.dsk").constData(), nativePath(x).constData()),
                 0);
        QVERIFY(mountByLibrary("a.dsk"));
        break;
    case Setup::ReplacedAfterMount:
        writeFile(rig.folder, "x.dsk", "x");
        QVERIFY(mountByLibrary("x.dsk"));
        writeFile(rig.outside, "new.dsk", "new");
        QCOMPARE(
            ::rename(nativePath(rig.outside + "/new.dsk").constData(), nativePath(x).constData()),
            0);
        break;
    }
    const std::optional<FileId> before = idOfPath(x);
    QVERIFY(before);

    auto attempt = [&]() -> std::optional<ApiError> {
        if (!upload)
            return rig.library->remove("x.dsk", rig.mounted());
        ApiError startError;
        auto up = rig.library->startUpload("x.dsk", &startError);
        if (!up || !up->write("uploaded", 8))
            return startError;
        return up->commit(true, rig.mounted());
    };
    const std::optional<ApiError> error = attempt();

    if (refused) {
        QVERIFY(error);
        QCOMPARE(error->status, 409);
        QCOMPARE(error->text, QString("That image is in drive 2"));
        QCOMPARE(idOfPath(x), before);
    } else {
        QVERIFY2(!error, error ? qPrintable(error->text) : "");
        QCOMPARE(idOfPath(x).has_value(), upload);
        if (upload)
            QCOMPARE(readFile(x), QByteArray("uploaded"));
    }
    // Nothing is left of a refused upload, and the drive still holds a file with a name.
    QCOMPARE(QDir(rig.folder).entryList(QDir::Hidden | QDir::Files).filter(".upload").size(), 0);
    if (refused) {
        rig.drive.EjectDisk();
        QCOMPARE(rig.drive.mountedFile(), std::nullopt);
        QCOMPARE(attempt().has_value(), false);
    }
}

void TestImageLibrary::openForMount_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status"); // 0: opened
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("file") << "file" << 0 << false;
    QTest::newRow("read-only file") << "readonly" << 0 << true;
    QTest::newRow("link in the folder") << "link" << 0 << false;
    QTest::newRow("link out of the folder") << "outlink" << 403 << false;
    QTest::newRow("missing") << "missing" << 404 << false;
    QTest::newRow("FIFO") << "fifo" << 409 << false;
    QTest::newRow("folder") << "folder" << 409 << false;
    QTest::newRow("held by another drive") << "held" << -1 << false;
}

void TestImageLibrary::openForMount()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(bool, readOnly);
    FilePermissionsEnforced permissions;
    LibraryRig rig;
    const QString x = rig.folder + "/x.dsk";
    QString target = x; // the file the drive must end up with
    if (kind == "file" || kind == "held") {
        writeFile(rig.folder, "x.dsk", QByteArray(256, 'x'));
    } else if (kind == "readonly") {
        writeFile(rig.folder, "x.dsk", QByteArray(256, 'x'));
        QVERIFY(QFile::setPermissions(x, QFile::ReadOwner));
        QVERIFY(FilePermissionsEnforced::refusesWriting(x));
    } else if (kind == "link") {
        QVERIFY(rig.link("a.dsk", x));
        target = rig.folder + "/a.dsk";
    } else if (kind == "outlink") {
        QVERIFY(rig.link(rig.outside + "/o.dsk", x));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(nativePath(x).constData(), 0600), 0);
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(x));
    }
    TVDrive other;
    if (kind == "held") {
        other.SetDiskPath(x);
        QVERIFY(other.isLoaded());
    }

    ApiError error;
    bool gotReadOnly = !readOnly;
    QString path;
    const int fd = rig.library->openForMount("x.dsk", &error, &gotReadOnly, &path);
    if (status > 0) {
        QCOMPARE(fd, -1);
        QCOMPARE(error.status, status);
        return;
    }
    QVERIFY2(fd >= 0, qPrintable(error.text));
    QCOMPARE(gotReadOnly, readOnly);
    QCOMPARE(idOfPath(path), idOfPath(target));
    const int flags = ::fcntl(fd, F_GETFL);
    QVERIFY(flags & O_NONBLOCK);
    QVERIFY(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // The drive takes the descriptor: locked, protected when read-only, the file's identity.
    const bool loaded = rig.drive.SetDiskFile(fd, path);
    QCOMPARE(loaded, status == 0);
    QCOMPARE(rig.drive.isLoaded(), loaded);
    if (!loaded) {
        QCOMPARE(rig.drive.mountedFile(), std::nullopt);
        QCOMPARE(rig.drive.DiskPath(), QString());
        QCOMPARE(::fcntl(fd, F_GETFD), -1); // closed all the same
        return;
    }
    QCOMPARE(rig.drive.DiskPath(), path);
    QCOMPARE(rig.drive.isReadOnly(), readOnly);
    QCOMPARE(rig.drive.mountedFile(), idOfPath(target));
    TVDrive second;
    second.SetDiskPath(target);
    QVERIFY(!second.isLoaded());
    // The same file again changes nothing; the eject forgets the file.
    QVERIFY(rig.drive.SetDiskFile(rig.library->openForMount("x.dsk", &error, &gotReadOnly), path));
    QCOMPARE(rig.drive.mountedFile(), idOfPath(target));
    rig.drive.EjectDisk();
    QCOMPARE(rig.drive.mountedFile(), std::nullopt);
    second.SetDiskPath(target);
    QVERIFY(second.isLoaded());
}

void TestImageLibrary::serverInsertsByDescriptor()
{
    QTemporaryDir dir;
    RecordingDialogs dialogs;
    Server server(dialogs);
    ImageLibrary library(asPath(dir.path() + "/lib"));
    writeFile(library.folder().displayText(), "a.dsk", QByteArray(256, 'a'));
    ApiError error;
    bool readOnly = true;
    QString path;
    const int fd = library.openForMount("a.dsk", &error, &readOnly, &path);
    QVERIFY(fd >= 0);
    QVERIFY(server.insertDiskFile(1, fd, path, true));
    QCOMPARE(server.diskPath(1), path);
    QVERIFY(server.writeProtect(1));
    const MountedFiles mounted = server.mountedFiles();
    QCOMPARE(mounted.size(), size_t(kDriveCount));
    for (int n = 0; n < kDriveCount; ++n)
        QCOMPARE(mounted[size_t(n)], n == 1 ? idOfPath(path) : std::nullopt);
    QCOMPARE(library.remove("a.dsk", mounted)->text, QString("That image is in drive 1"));
    // In another drive too, it is refused by the lock, and drive 1 keeps it. Which drive
    // holds it can be told from the descriptor before the insert.
    const int again = library.openForMount("a.dsk", &error, &readOnly);
    QCOMPARE(FileId::ofDescriptor(again), mounted[1]);
    QVERIFY(!server.insertDiskFile(2, again, path));
    QCOMPARE(server.mountedFiles(), mounted);
    server.ejectDisk(1);
    QCOMPARE(server.mountedFiles(), MountedFiles(size_t(kDriveCount)));
}

void TestImageLibrary::replaceRacingInserts()
{
    // One worker inserts and ejects "race.dsk" in drive 0, another uploads it over and over
    // with replace; both do their library and drive steps on the main thread, as the control
    // API does. Whenever the drive holds the image, the name must still be the very file the
    // drive took: never renamed over, never unlinked.
    QTemporaryDir dir;
    RecordingDialogs dialogs;
    Server server(dialogs);
    ImageLibrary library(asPath(dir.path() + "/lib"));
    writeFile(library.folder().displayText(), "race.dsk", QByteArray(256, 'r'));

    std::atomic<bool> stop{false};
    int witness = -1; // the mounted file, opened apart from the drive (main thread)
    int inserts = 0, stored = 0, refused = 0;
    QStringList faults;
    auto check = [&](const char* when) {
        if (witness < 0)
            return;
        struct stat held {
        }, named{};
        const bool ok =
            ::fstat(witness, &held) == 0 && held.st_nlink > 0 &&
            ::fstatat(AT_FDCWD,
                      nativePath(library.folder().displayText() + "/race.dsk").constData(), &named,
                      0) == 0 &&
            FileId::of(held) == FileId::of(named) && server.mountedFiles()[0] == FileId::of(held);
        if (!ok && faults.size() < 5)
            faults << QString("after %1: links %2").arg(when).arg(held.st_nlink);
    };
    std::thread inserter([&] {
        while (!stop) {
            onMain([&] {
                if (witness >= 0) {
                    server.ejectDisk(0);
                    ::close(witness);
                    witness = -1;
                    return;
                }
                ApiError error;
                bool readOnly = false;
                QString path;
                const int fd = library.openForMount("race.dsk", &error, &readOnly, &path);
                if (fd < 0 || !server.insertDiskFile(0, fd, path))
                    return;
                ++inserts;
                witness = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC);
                check("the insert");
            });
        }
    });
    std::thread uploader([&] {
        const QByteArray bytes(4096, 'u');
        while (!stop) {
            ApiError error;
            auto upload = library.startUpload("race.dsk", &error);
            if (!upload || !upload->write(bytes.constData(), size_t(bytes.size())))
                break;
            onMain([&] {
                (upload->commit(true, server.mountedFiles()) ? refused : stored)++;
                check("an upload");
            });
        }
    });
    // At least two seconds, and until both outcomes have been seen a few times.
    QElapsedTimer clock;
    clock.start();
    const QDeadlineTimer cap(60000);
    while (!cap.hasExpired() &&
           (clock.elapsed() < 2000 || inserts < 5 || stored < 5 || refused < 5) && faults.isEmpty())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    stop = true;
    // The workers may be waiting on the main thread: serve them until they end.
    std::atomic<int> running{2};
    std::thread joiner([&] {
        inserter.join();
        uploader.join();
        running = 0;
    });
    while (running)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    joiner.join();
    if (witness >= 0)
        ::close(witness);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
    QVERIFY2(
        inserts >= 5 && stored >= 5 && refused >= 5,
        qPrintable(
            QString("inserts %1, stored %2, refused %3").arg(inserts).arg(stored).arg(refused)));
    qInfo("inserts %d, uploads stored %d, refused %d", inserts, stored, refused);
}

QTEST_GUILESS_MAIN(TestImageLibrary)
#include "tst_imagelibrary.moc"
