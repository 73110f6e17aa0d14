#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace halvex {

// A machine picture ("COCO1", "COCO2", "COCO3") from the program's resources, with the
// colour of its bottom-left pixel (the white background) made transparent. An unknown
// name gives a null pixmap.
QPixmap machinePicture(const QString& name);

// The program's logo, 365 x 97, decoded with libjpeg.
QPixmap logoPixmap();

// The 32 x 32 window icon.
QIcon windowIcon();

} // namespace halvex
