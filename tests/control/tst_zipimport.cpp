// Disk images out of zip archives into the library: which members are images, the
// refusals of hostile archives, the bound on the bytes unpacked, and that a refusal leaves
// nothing in the library.
#include "AsPath.h"
#include "ZipFixture.h"
#include "control/ImageLibrary.h"
#include "control/ZipImport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvex;
using halvex::test::makeZip;
using halvex::test::ZipEntry;

// Registers the member list with Qt's metatype system, through which addColumn and QFETCH carry a
// row's values.
Q_DECLARE_METATYPE(QList<ZipEntry>)

namespace {

// Small enough for the rows to reach with data built in memory: 100,000 bytes pass, 100,001 do
// not.
constexpr qint64 kLimit = 100000;

// A file that cannot be opened gives the same empty array as an empty one, so the callers compare
// with non-empty content.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file in the folder, hidden ones included, sorted.
QStringList everything(const QString& folder)
{
    // Folders are listed too, so a directory made by an archive's member shows up as well as a
    // stray file.
    return QDir(folder).entryList(
        QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// The members depend on their order: folder is built from dir and library from folder. Destruction
// runs the other way, so the library is gone before the temporary directory is removed.
struct Rig {
    QTemporaryDir dir;
    // Two levels down, so that a name that climbs still lands inside the temporary directory:
    // "../../escape.dsk" would end beside lib, where archives() looks.
    QString folder = dir.path() + "/lib/inner";
    ImageLibrary library{asPath(folder)};

    // Unpacks the archive at path.
    std::optional<ApiError> unpack(const QString& path, std::vector<ZipImport::Image>* images,
                                   qint64 limit = kLimit)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        // Status 0 matches none of the refusals the tests expect, so a fixture that cannot be
        // opened is not taken for one.
        if (fd < 0)
            return ApiError{0, QStringLiteral("cannot open the fixture")};
        auto refused = ZipImport::unpack(fd, library, limit, images);
        ::close(fd);
        return refused;
    }
    // Unpacks and commits the archive.
    std::optional<ApiError> import(const QString& path, bool replace = false, qint64 limit = kLimit)
    {
        // The images end with this call, so a listing made after it shows what remains once they
        // are destroyed.
        std::vector<ZipImport::Image> images;
        if (auto refused = unpack(path, &images, limit))
            return refused;
        // The empty set of mounted files means that no image counts as being in a drive;
        // commitRules() calls commit itself to pass one.
        return ZipImport::commit(images, library, replace, {});
    }
};

} // namespace

class TestZipImport final : public QObject {
    Q_OBJECT
private slots:
    void archives_data();
    void archives();
    void damaged_data();
    void damaged();
    void commitRules();
    void magic();
};

void TestZipImport::archives_data()
{
    QTest::addColumn<QList<ZipEntry>>("entries");
    QTest::addColumn<int>("status"); // 0: stored
    // In the order everything() gives, which is by name and not by place in the archive.
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("why"); // in a refusal's text
    const QByteArray disk(768, 'g');
    const auto image = [](const char* name, const QByteArray& data) {
        return ZipEntry{name, data, ZipEntry::File};
    };
    // 255 notes and one image make 256 members, the most accepted. The notes are no images, so the
    // rows show that the count covers members that are left out too.
    QList<ZipEntry> many;
    for (int i = 0; i < 255; ++i)
        many << image(QByteArray("note") + QByteArray::number(i) + ".txt", "x");
    many << image("game.dsk", disk);

    QTest::newRow("one image") << QList<ZipEntry>{image("game.dsk", disk)} << 0
                               << QStringList{"game.dsk"} << QString();
    // The last extension decides, without regard to case: game.dsk.txt is a text file here.
    QTest::newRow("several, any case, others left out")
        << QList<ZipEntry>{image("A.DSK", disk),     image("b.os9", "b"),
                           image("c.Vdk", "c"),      image("d.jvc", "d"),
                           image("readme.txt", "r"), image("game.dsk.txt", "t")}
        << 0 << QStringList{"A.DSK", "b.os9", "c.Vdk", "d.jvc"} << QString();
    QTest::newRow("nested folders") << QList<ZipEntry>{{"disks/", {}, ZipEntry::Folder},
                                                       {"disks/side b/", {}, ZipEntry::Folder},
                                                       image("disks/side b/game.dsk", disk)}
                                    << 0 << QStringList{"game.dsk"} << QString();
    // Both kinds of slash separate components, so "..\..\back.dsk" is stored as back.dsk.
    QTest::newRow("traversal name, last component only")
        << QList<ZipEntry>{image("../../escape.dsk", disk), image("..\\..\\back.dsk", "b"),
                           image("/abs/olute.dsk", "a")}
        << 0 << QStringList{"back.dsk", "escape.dsk", "olute.dsk"} << QString();
    // The good image ahead of the bad name must not stay either: one bad member refuses the whole
    // archive. The next two rows are built the same way.
    QTest::newRow("name the library refuses")
        << QList<ZipEntry>{image("game.dsk", disk), image("disks/.hidden.dsk", disk)} << 400
        << QStringList{} << "cannot go into the library";
    QTest::newRow("symbolic link")
        << QList<ZipEntry>{image("game.dsk", disk), {"link.dsk", "/etc/passwd", ZipEntry::Link}}
        << 400 << QStringList{} << "symbolic link";
    QTest::newRow("encrypted member")
        << QList<ZipEntry>{image("game.dsk", disk), {"secret.dsk", disk, ZipEntry::Encrypted}}
        << 400 << QStringList{} << "encrypted";
    QTest::newRow("no image") << QList<ZipEntry>{image("readme.txt", "r"),
                                                 {"disks/", {}, ZipEntry::Folder}}
                              << 400 << QStringList{} << "no disk image";
    // Different folders in the archive, but only the last component is kept, so both would be
    // game.dsk in the library.
    QTest::newRow("two images of one name")
        << QList<ZipEntry>{image("a/game.dsk", disk), image("b/game.dsk", disk)} << 400
        << QStringList{} << "two images";
    // 5,000,000 zeros, fifty times the limit. Zeros compress to very little, so the bound has to
    // hold for the bytes unpacked, not for the archive's size.
    QTest::newRow("bomb: cut off past the limit")
        << QList<ZipEntry>{image("bomb.dsk", QByteArray(50 * kLimit, '\0'))} << 413 << QStringList{}
        << "more than the limit";
    QTest::newRow("exactly the limit")
        << QList<ZipEntry>{image("full.dsk", QByteArray(kLimit, '\0'))} << 0
        << QStringList{"full.dsk"} << QString();
    // 50,000 and 50,001 bytes: each passes alone, the sum is one byte over.
    QTest::newRow("the limit is for all members together")
        << QList<ZipEntry>{image("a.dsk", QByteArray(kLimit / 2, 'a')),
                           image("b.dsk", QByteArray(kLimit / 2 + 1, 'b'))}
        << 413 << QStringList{} << "more than the limit";
    QTest::newRow("256 members") << many << 0 << QStringList{"game.dsk"} << QString();
    // The row above holds its own copy of the list, so it keeps its 256 members.
    many.prepend(image("one-more.txt", "x"));
    // This text lacks the word "limit", so archives() expects listImages to refuse with 413 as
    // well.
    QTest::newRow("257 members") << many << 413 << QStringList{} << "at most 256";
}

// What goes into the library, and that a refused archive leaves nothing there, not even
// an upload's hidden file, nor anything outside the folder.
void TestZipImport::archives()
{
    QFETCH(QList<ZipEntry>, entries);
    QFETCH(int, status);
    QFETCH(QStringList, stored);
    QFETCH(QString, why);
    Rig rig;
    QVERIFY(rig.library.isOpen());
    const QString archive = rig.dir.filePath("game.zip");
    QVERIFY(makeZip(archive, entries));

    QList<QByteArray> listed;
    const auto listRefusal = ZipImport::listImages(asPath(archive), &listed);
    const auto refused = rig.import(archive);
    // No refusal counts as status 0, the value the accepted rows carry.
    QCOMPARE(refused ? refused->status : 0, status);
    // ctl's look without unpacking agrees, but for the bytes unpacked.
    if (!why.contains("limit"))
        QCOMPARE(listRefusal ? listRefusal->status : 0, status);
    if (refused)
        QVERIFY2(refused->text.contains(why), qPrintable(refused->text));
    // Three levels are checked: the library's folder, its parent and the temporary directory, so a
    // member written one or two levels up is found.
    QCOMPARE(everything(rig.folder), stored);
    QCOMPARE(everything(rig.dir.path() + "/lib"), QStringList{"inner"});
    QCOMPARE(everything(rig.dir.path()), (QStringList{"game.zip", "lib"}));
    for (const ZipEntry& e : entries) {
        // The part after the last slash of either kind. A folder's name such as "disks/" gives an
        // empty string, which is in no row's stored list.
        const QString name = QString::fromUtf8(e.name).section(QRegularExpression("[/\\\\]"), -1);
        if (stored.contains(name))
            QCOMPARE(fileBytes(rig.folder + "/" + name), e.data);
    }
    if (!refused) {
        // Equal counts and membership together compare the names without depending on their order.
        QCOMPARE(listed.size(), stored.size());
        for (const QByteArray& n : listed)
            QVERIFY(stored.contains(QString::fromUtf8(n)));
    }
}

void TestZipImport::damaged_data()
{
    // Besides -1, three values are codes: -2 keeps the first half, -3 drops the last byte, and 0
    // puts 2,000 bytes of 'x' in place of the archive.
    QTest::addColumn<int>("cut");     // bytes kept from the start; -1: all
    QTest::addColumn<int>("spoilAt"); // a byte of the first member's data flipped; -1: none
    QTest::newRow("truncated to half") << -2 << -1;
    QTest::newRow("last byte missing") << -3 << -1;
    QTest::newRow("member's data spoilt") << -1 << 100;
    QTest::newRow("not an archive at all") << 0 << -1;
}

// A damaged archive is refused whole: no image, whole or in part, is left.
void TestZipImport::damaged()
{
    QFETCH(int, cut);
    QFETCH(int, spoilAt);
    Rig rig;
    const QString archive = rig.dir.filePath("game.zip");
    // Irregular digits, which compress poorly, so the compressed data reaches well past the byte
    // to be spoilt.
    QByteArray data;
    for (int i = 0; i < 4000; ++i)
        data += QByteArray::number(i * 7919 % 10007);
    // The small intact member comes first, so the test also shows that an image ahead of the
    // damage is not kept.
    QVERIFY(makeZip(archive, {{"first.dsk", "first"}, {"game.dsk", data}}));
    QByteArray bytes = fileBytes(archive);
    if (cut == -2)
        bytes.truncate(bytes.size() / 2);
    else if (cut == -3)
        bytes.chop(1);
    else if (cut == 0)
        bytes = QByteArray(2000, 'x');
    if (spoilAt >= 0) {
        // The first match is the name in the member's local header, just ahead of its data; the
        // central directory repeats the name at the archive's end. Adding 8 steps over the name.
        const qsizetype at = bytes.indexOf("game.dsk") + 8 + spoilAt; // in the compressed data
        // XOR with a mask that is not zero changes the byte whatever its value.
        bytes[at] = char(bytes[at] ^ 0x55);
    }
    QFile out(archive);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
    // Closing flushes the buffered bytes, which the import reads through a descriptor of its own.
    out.close();
    const auto refused = rig.import(archive);
    QVERIFY(refused);
    QCOMPARE(refused->status, 400);
    QVERIFY2(refused->text.contains("damaged"), qPrintable(refused->text));
    QCOMPARE(everything(rig.folder), QStringList{});
}

// The same bytes again are no conflict; other bytes are, unless replaced; and a conflict
// on a later image takes back the earlier ones.
void TestZipImport::commitRules()
{
    Rig rig;
    const QString archive = rig.dir.filePath("game.zip");
    QVERIFY(makeZip(archive, {{"game.dsk", "one"}, {"data.dsk", "two"}}));
    QVERIFY(!rig.import(archive));
    QVERIFY(!rig.import(archive)); // again: the library holds these bytes
    QCOMPARE(everything(rig.folder), (QStringList{"data.dsk", "game.dsk"}));

    // new.dsk stands ahead of the conflicting game.dsk, so a commit that stopped at the conflict
    // without undoing its work would leave it behind.
    QVERIFY(makeZip(archive, {{"new.dsk", "new"}, {"game.dsk", "other"}}));
    const auto refused = rig.import(archive);
    QVERIFY(refused);
    QCOMPARE(refused->status, 409);
    QCOMPARE(everything(rig.folder), (QStringList{"data.dsk", "game.dsk"}));
    QCOMPARE(fileBytes(rig.folder + "/game.dsk"), QByteArray("one"));

    // A replacement refused at its move (the image is in a drive): the image moved before
    // it goes again.
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(rig.folder + "/game.dsk").constData(), &st) == 0);
    // Identifies the library's present game.dsk, the file the replacement would displace.
    const MountedFiles inDrive{FileId::of(st)};
    std::vector<ZipImport::Image> images;
    QVERIFY(!rig.unpack(archive, &images));
    // Replacing is allowed here, so the 409 comes from the mounted file and not from the differing
    // bytes.
    const auto mounted = ZipImport::commit(images, rig.library, true, inDrive);
    QVERIFY(mounted);
    QCOMPARE(mounted->status, 409);
    // Destroys the unpacked images before the folder is listed, as import() does by returning.
    images.clear();
    QCOMPARE(everything(rig.folder), (QStringList{"data.dsk", "game.dsk"}));

    QVERIFY(makeZip(archive, {{"new.dsk", "new"}, {"game.dsk", "other"}}));
    // The same archive goes through once no file is mounted: game.dsk is replaced and new.dsk
    // added.
    QVERIFY(!rig.import(archive, true));
    QCOMPARE(fileBytes(rig.folder + "/game.dsk"), QByteArray("other"));
    QCOMPARE(fileBytes(rig.folder + "/new.dsk"), QByteArray("new"));
}

void TestZipImport::magic()
{
    QVERIFY(ZipImport::hasZipMagic("PK\x03\x04rest", 8));
    // Three bytes are too few for the four-byte signature, though they match as far as they go.
    QVERIFY(!ZipImport::hasZipMagic("PK\x03", 3));
    // This signature opens the end record, with which a zip without members begins; it does not
    // count as an archive to import.
    QVERIFY(!ZipImport::hasZipMagic("PK\x05\x06", 4));
    QVERIFY(ZipImport::isZipName("GAME.ZIP"));
    // The name has to end in .zip; the same letters further in do not count.
    QVERIFY(!ZipImport::isZipName("game.zip.dsk"));
}

QTEST_GUILESS_MAIN(TestZipImport)
#include "tst_zipimport.moc"
