#pragma once

#include "drives/formats/DiskImageFile.h"

#include <QJsonObject>

namespace halvex {

// What a disk holds, as the control API gives it:
// {"format": "decb"|"os9"|"unknown", "label", "damaged", "problem", "free" (bytes or null),
//  "freeGranules" (Disk BASIC), "sectors", "header" (or null), "refusal" (or null),
//  "files": [{"name", "type", "size", "directory", "ascii"}]}.
QJsonObject contentsJson(const ImageContents& contents);
// One entry of "files": {"name", "type", "size", "directory", "ascii"}.
QJsonObject fileJson(const DiskFile& file);

} // namespace halvex
