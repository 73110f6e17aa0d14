#pragma once

#include "drives/formats/DiskListing.h"
#include "drives/formats/ImageHeader.h"

#include <QString>

namespace halvex {

// The header of the image open on fd, from its length and first bytes.
ImageHeader readImageHeader(int fd);

// What an image file holds, read through a descriptor of its own (never through the
// CoCo's link, never writing): its header and its listing.
struct ImageContents {
    QString error; // set when the file could not be opened
    ImageHeader header;
    DiskListing listing;
};
ImageContents readImageContents(const QString& path);
// The same through a descriptor open for reading; the caller keeps and closes it.
ImageContents readImageContents(int fd);

// The disks "New disk…" makes: an empty file for the CoCo to format, or a formatted Disk
// BASIC disk.
enum class NewDiskFormat { Empty, DiskBasic };

// Makes a new image at path. Never replaces an existing file, and leaves no partial image
// behind when the file system runs full. Gives the reason it failed, or an empty string.
QString createDiskImage(const QString& path, NewDiskFormat format);

} // namespace halvex
