/*
 * Decodes JPEG pictures from the program's resources and checks both outcomes: a good file yields
 * an image of known size and colours, and data that cannot be decoded yields a null image. The
 * damaged JPEG inputs are cut or patched from the same DRIVE picture that the first test decodes.
 */
#include "gui/JpegImage.h"

#include <QFile>
#include <QTest>

using namespace halvex;

class TestJpegImage : public QObject {
    Q_OBJECT

    static QByteArray resource(const QString& path)
    {
        QFile f(path);
        // A file that cannot be opened gives an empty array, the same value the "empty" row uses.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private slots:
    void decodesAGoodFile();
    void badFileGivesNullImage_data();
    void badFileGivesNullImage();
};

void TestJpegImage::decodesAGoodFile()
{
    const QImage image = decodeJpeg(resource(QStringLiteral(":/art/DRIVE.jpg")));
    QCOMPARE(image.size(), QSize(237, 68));
    // The slot is dark, the bezel light: the colours came through, not a grey fill.
    QVERIFY(qGray(image.pixel(119, 26)) < 60);
    QVERIFY(qGray(image.pixel(220, 60)) > 150);
    QCOMPARE(loadJpegResource(QStringLiteral(":/art/DRIVE.jpg")), image);
}

void TestJpegImage::badFileGivesNullImage_data()
{
    QTest::addColumn<QByteArray>("data");

    const QByteArray good = resource(QStringLiteral(":/art/DRIVE.jpg"));
    // A missing resource would turn the cut rows into empty data, and they would pass without
    // testing a cut; the longest fixed cut is 700 bytes.
    QVERIFY(good.size() > 2000);
    QByteArray badMarker = good;
    badMarker[2] = '\x00'; // the marker after SOI is no marker any more

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("this is not a picture");
    QTest::newRow("start of image only") << good.left(2);
    QTest::newRow("cut after the headers") << good.left(700);
    QTest::newRow("cut in half") << good.left(good.size() / 2);
    QTest::newRow("broken marker") << badMarker;
    QTest::newRow("a PNG") << resource(QStringLiteral(":/art/ICON.png"));
    QTest::newRow("a BMP") << resource(QStringLiteral(":/art/COCO1.bmp"));
}

void TestJpegImage::badFileGivesNullImage()
{
    QFETCH(QByteArray, data);
    QVERIFY(decodeJpeg(data).isNull());
}

QTEST_GUILESS_MAIN(TestJpegImage)
#include "tst_jpegimage.moc"
