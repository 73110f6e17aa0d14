#pragma once

#include "drives/formats/DiskListing.h"

#include <QByteArray>
#include <QString>

namespace halvex {

// Whether bytes are a tokenized BASIC program as SAVE writes it (0xFF, 2-byte length, lines).
bool isTokenizedBasic(const QByteArray& bytes);

// A tokenized program listed as LIST shows it: "10 PRINT \"HELLO\"\n" per line. A byte the
// token tables do not know is shown as "[XX]" (hex) and never dropped. A program that stops
// before the zero link that ends it is listed as far as it goes, with "[the program ends
// early]" on a last line.
QString listTokenizedBasic(const QByteArray& bytes);

// A file as text for people: tokenized BASIC listed; anything else as Latin-1 text with the
// CoCo's CR (and CR LF, LF) line ends as "\n", other control bytes except tab shown as "[XX]".
QString fileText(const DiskFile& entry, const QByteArray& bytes);

} // namespace halvex
