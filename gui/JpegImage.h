#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace halvex {

// Decodes a JPEG file held in memory with libjpeg. A damaged or truncated file gives a
// null image; it never aborts the program.
QImage decodeJpeg(const QByteArray& data);

// Reads a JPEG from the program's resources (":/art/DRIVE.jpg") and decodes it.
// A missing resource gives a null image.
QImage loadJpegResource(const QString& resourcePath);

} // namespace halvex
