/*
 * Loads the program's pictures from its resources; machine pictures also get their background cut
 * out by colour, and the logo goes through the JPEG decoder.
 */
#include "gui/Artwork.h"

#include "gui/JpegImage.h"

#include <QImage>

namespace halvex {

QPixmap machinePicture(const QString& name)
{
    QImage image(QStringLiteral(":/art/") + name + QStringLiteral(".bmp"), "BMP");
    if (image.isNull())
        return {};
    // Four bytes per pixel with alpha let the loop below treat a scan line as QRgb values and
    // clear them.
    image = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb key = image.pixel(0, image.height() - 1);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Compares the exact colour wherever it occurs, so matching pixels inside the picture
            // turn transparent too.
            if (line[x] == key)
                line[x] = qRgba(0, 0, 0, 0);
        }
    }
    return QPixmap::fromImage(image);
}

QPixmap logoPixmap()
{
    return QPixmap::fromImage(loadJpegResource(QStringLiteral(":/art/LOGO.jpg")));
}

QIcon windowIcon()
{
    return QIcon(QStringLiteral(":/art/ICON.png"));
}

} // namespace halvex
