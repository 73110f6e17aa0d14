/*
 * Checks the artwork and sounds built into the program at two levels: the raw bytes against their
 * file formats, and the pictures as the loading functions return them. The JPEG and WAV tests walk
 * the files segment by segment or chunk by chunk with small endian-aware readers, while the
 * picture tests compare sizes, colours and transparency at chosen pixels. Expected values come
 * from the data functions or stand in the tests themselves, so replacing a picture or sound means
 * updating them too.
 */
#include "gui/Artwork.h"
#include "gui/JpegImage.h"

#include <QFile>
#include <QImage>
#include <QTest>
#include <QtEndian>

#include <cstdio>
#include <jpeglib.h>

using namespace halvex;

namespace {

QByteArray readResource(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

quint16 u16(const QByteArray& b, int at)
{
    // Reads at any alignment but checks no bounds: the caller must make sure that two bytes (four
    // in u32) exist from this offset on.
    return qFromLittleEndian<quint16>(b.constData() + at);
}
quint32 u32(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

// The first start-of-frame marker of a JPEG file (0xC0 = baseline), or 0.
int frameMarker(const QByteArray& b)
{
    // The walk starts behind the two-byte SOI marker. A segment is 0xFF, a marker code and a
    // big-endian length that counts its own two bytes but not the marker, hence the step of 2 +
    // length: a segment at offset 2 with length 16 leads to offset 20.
    int at = 2;
    while (at + 4 <= b.size() && uchar(b[at]) == 0xFF) {
        const int marker = uchar(b[at + 1]);
        // 0xC4, 0xC8 and 0xCC lie in the start-of-frame range but are no frame headers: they stand
        // for Huffman tables, a reserved code and arithmetic coding conditions.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return marker;
        at += 2 + qFromBigEndian<quint16>(b.constData() + at + 2);
    }
    return 0;
}

// Mean absolute difference per channel of two equally sized pictures.
double meanDifference(const QImage& a, const QImage& b)
{
    // The result runs from 0 (identical) to 255. Both pictures need at least one pixel, as the sum
    // is divided by the area of the first.
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum +=
                qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

} // namespace

class TestResources : public QObject {
    Q_OBJECT
private slots:
    void jpegPictures_data();
    void jpegPictures();
    void machinePictures_data();
    void machinePictures();
    void faceLinesUpWithDrive();
    void ledColours();
    void iconAndLogo();
    void sounds_data();
    void sounds();
};

void TestResources::jpegPictures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("DRIVE") << ":/art/DRIVE.jpg" << QSize(237, 68);
    QTest::newRow("DRIVEFACE") << ":/art/DRIVEFACE.jpg" << QSize(162, 39);
    QTest::newRow("GREENLED") << ":/art/GREENLED.jpg" << QSize(8, 4);
    QTest::newRow("REDLED") << ":/art/REDLED.jpg" << QSize(8, 4);
    QTest::newRow("WPTAB") << ":/art/WPTAB.jpg" << QSize(12, 11);
    QTest::newRow("LOGO") << ":/art/LOGO.jpg" << QSize(365, 97);
}

void TestResources::jpegPictures()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    const QByteArray data = readResource(path);
    QVERIFY2(!data.isEmpty(), "resource not linked into the program");
    QCOMPARE(frameMarker(data), 0xC0); // baseline, not progressive or extended

    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    // The decompressor keeps a pointer to err, so err has to live as long as cinfo; it must also
    // be set before jpeg_create_decompress(), which already reports through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    // The source reads straight from data without copying it, so data must stay unchanged until
    // the decompressor is destroyed.
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.constData()),
                 static_cast<unsigned long>(data.size()));
    QCOMPARE(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
    // The header fields are copied out before the object is destroyed, and checked only
    // afterwards: a failing QVERIFY or QCOMPARE returns from the test at once and would skip the
    // destroy call.
    const bool jfif = cinfo.saw_JFIF_marker;
    const bool progressive = cinfo.progressive_mode;
    const int components = cinfo.num_components;
    const J_COLOR_SPACE space = cinfo.jpeg_color_space;
    jpeg_destroy_decompress(&cinfo);
    QVERIFY(jfif);
    QVERIFY(!progressive);
    QCOMPARE(components, 3);
    QCOMPARE(space, JCS_YCbCr);

    QCOMPARE(decodeJpeg(data).size(), size);
}

void TestResources::machinePictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("CoCo 1") << "COCO1";
    QTest::newRow("CoCo 2") << "COCO2";
    QTest::newRow("CoCo 3") << "COCO3";
}

void TestResources::machinePictures()
{
    QFETCH(QString, name);
    const QByteArray file = readResource(":/art/" + name + ".bmp");
    // A row of 128 pixels at 3 bytes is 384 bytes, already a multiple of four and so without
    // padding; 92 rows make 35328 bytes, which leaves 56 for everything else in the file.
    QCOMPARE(file.size(), 35384);
    QCOMPARE(file.left(2), QByteArray("BM"));
    QCOMPARE(u32(file, 2), 35384u);       // file size
    QCOMPARE(u32(file, 18), 128u);        // width
    QCOMPARE(u32(file, 22), 92u);         // height, bottom-up
    QCOMPARE(u16(file, 28), quint16(24)); // bits per pixel
    QCOMPARE(u32(file, 30), 0u);          // no compression

    const QImage image = QImage::fromData(file, "BMP");
    QCOMPARE(image.size(), QSize(128, 92));
    // The bottom left corner is background, and the same pixel must come out transparent below.
    QCOMPARE(image.pixel(0, 91), qRgb(255, 255, 255));

    // The white background becomes transparent, the machine stays opaque.
    const QImage picture = machinePicture(name).toImage();
    QCOMPARE(picture.size(), QSize(128, 92));
    QCOMPARE(qAlpha(picture.pixel(0, 91)), 0);
    QCOMPARE(qAlpha(picture.pixel(127, 0)), 0);
    int opaque = 0;
    for (int y = 0; y < 92; ++y)
        for (int x = 0; x < 128; ++x)
            opaque += qAlpha(picture.pixel(x, y)) == 255;
    // A quarter of the 11776 pixels is 2944; a picture whose machine was mostly made transparent
    // with the background falls short of it.
    QVERIFY2(opaque > 128 * 92 / 4, qPrintable(QString::number(opaque)));
    QVERIFY(qAlpha(picture.pixel(64, 46)) == 255);
}

void TestResources::faceLinesUpWithDrive()
{
    const QImage drive = loadJpegResource(QStringLiteral(":/art/DRIVE.jpg"));
    const QImage face = loadJpegResource(QStringLiteral(":/art/DRIVEFACE.jpg"));
    // Place of the face inside the drive picture. Rectangles below are in face coordinates and are
    // moved by its top left corner to find the same spot in the drive: lower starts at (0, 25) in
    // the face and at (37, 40) in the drive.
    const QRect at(37, 15, 162, 39);
    // Below the slot (button, LED window) the face repeats the drive picture...
    const QRect lower(0, 25, 162, 14);
    // The pictures are compressed separately, so equal areas differ slightly; a mean of 4 out of
    // 255 leaves room for that.
    QVERIFY(meanDifference(face.copy(lower), drive.copy(lower.translated(at.topLeft()))) < 4);
    // ...while in the slot it shows a disk, its label light where the name is written.
    const QRect label(63 - 37, 18 - 15, 108, 12);
    QVERIFY(meanDifference(face.copy(label), drive.copy(label.translated(at.topLeft()))) > 100);
    QVERIFY(qGray(face.pixel(label.center())) > 200);
}

void TestResources::ledColours()
{
    const QImage green = loadJpegResource(QStringLiteral(":/art/GREENLED.jpg"));
    const QImage red = loadJpegResource(QStringLiteral(":/art/REDLED.jpg"));
    const QRgb g = green.pixel(4, 3), r = red.pixel(4, 3);
    // The leading channel must win by more than 60 over both others, so a grey or yellowish pixel
    // fails.
    QVERIFY(qGreen(g) > qRed(g) + 60 && qGreen(g) > qBlue(g) + 60);
    QVERIFY(qRed(r) > qGreen(r) + 60 && qRed(r) > qBlue(r) + 60);
}

void TestResources::iconAndLogo()
{
    QCOMPARE(logoPixmap().size(), QSize(365, 97));
    const QImage icon(QStringLiteral(":/art/ICON.png"));
    QCOMPARE(icon.size(), QSize(32, 32));
    QVERIFY(!windowIcon().isNull());
    QCOMPARE(windowIcon().pixmap(QSize(32, 32)).size(), QSize(32, 32));
    // An unknown machine name gives a null pixmap.
    QVERIFY(machinePicture(QStringLiteral("COCO4")).isNull());
}

void TestResources::sounds_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("dataBytes");
    QTest::addColumn<int>("milliseconds");
    // The last column is the rounded playing time; sounds() derives it again from the byte count
    // and the format.
    QTest::newRow("INSERT") << ":/sounds/INSERT.wav" << 1 << 22050 << 52992 << 1200;
    QTest::newRow("EJECT") << ":/sounds/EJECT.wav" << 2 << 44100 << 44984 << 255;
}

void TestResources::sounds()
{
    QFETCH(QString, path);
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(int, dataBytes);
    QFETCH(int, milliseconds);

    const QByteArray wav = readResource(path);
    QVERIFY2(wav.size() > 44, "resource not linked into the program");
    QCOMPARE(wav.mid(0, 4), QByteArray("RIFF"));
    // The RIFF size leaves out the first eight bytes, the tag and the size field itself.
    QCOMPARE(u32(wav, 4), quint32(wav.size() - 8));
    QCOMPARE(wav.mid(8, 4), QByteArray("WAVE"));

    // Chunks start behind the 12-byte RIFF header. The starting values match no expected result,
    // so a missing "fmt " or "data" chunk fails the comparisons after the loop.
    int at = 12, format = -1, gotChannels = 0, bits = 0, gotData = -1;
    quint32 gotRate = 0;
    qint64 peak = 0;
    while (at + 8 <= wav.size()) {
        const QByteArray id = wav.mid(at, 4);
        const int size = int(u32(wav, at + 4));
        if (id == "fmt ") {
            format = u16(wav, at + 8);
            gotChannels = u16(wav, at + 10);
            gotRate = u32(wav, at + 12);
            bits = u16(wav, at + 22);
        } else if (id == "data") {
            gotData = size;
            // Samples are read as signed 16-bit values, up to the end of the chunk or of the file,
            // whichever comes first.
            for (int i = at + 8; i + 2 <= at + 8 + size && i + 2 <= wav.size(); i += 2)
                peak = qMax<qint64>(peak, qAbs(qint16(u16(wav, i))));
        }
        // Chunks are padded to an even length and the pad byte is not part of the size: a 5-byte
        // chunk moves the offset by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    QCOMPARE(format, 1); // PCM
    QCOMPARE(gotChannels, channels);
    QCOMPARE(int(gotRate), rate);
    QCOMPARE(bits, 16);
    QCOMPARE(gotData, dataBytes);
    // Two bytes a sample and channel: for INSERT 52992 * 1000 / (22050 * 1 * 2) gives 1201 ms,
    // within 10 of the listed 1200. The 64-bit product keeps larger files from overflowing.
    const int ms = int(qint64(dataBytes) * 1000 / (rate * channels * 2));
    QVERIFY(qAbs(ms - milliseconds) <= 10);
    QVERIFY2(peak > 8000 && peak < 32767, "audible and not clipped");
}

// Pixmaps and icons need a GUI application object, so the guiless main would not do here.
QTEST_MAIN(TestResources)
#include "tst_resources.moc"
