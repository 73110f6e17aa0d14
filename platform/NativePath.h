#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace halvex {

// File names on Linux are bytes. A path read from bytes (the settings file) must name
// exactly those bytes again when the file is opened or the path is written back, even
// when they are not UTF-8 (a Latin-1 "caf\xE9.dsk"). QFile::decodeName/encodeName do not
// do that in a UTF-8 locale: they turn such a byte into U+FFFD.
//
// pathFromNative decodes valid UTF-8 as usual and keeps every byte of an invalid sequence
// as the lone surrogate U+DC80..U+DCFF (the "surrogateescape" of Python and others);
// nativePath turns those back into their bytes and encodes the rest as UTF-8. So
// nativePath(pathFromNative(b)) == b for any bytes, and a path typed or chosen by the
// operator (no lone surrogates) is encoded as plain UTF-8. Neither cuts the path.
QString pathFromNative(QByteArrayView bytes);
QByteArray nativePath(const QString& path);

} // namespace halvex
