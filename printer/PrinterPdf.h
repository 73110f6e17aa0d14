#pragma once

#include "printer/PrinterPages.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvex {

enum class Paper { Letter, A4 };

// "Letter" or "A4" (any case); nullopt for anything else.
std::optional<Paper> paperFromName(QByteArrayView name);
// The paper of a locale name such as "en_US.UTF-8" or "fr_CA": Letter where the territory
// prints on it (the United States, Canada, Mexico and a few of their neighbours), else A4.
Paper paperForLocale(QByteArrayView locale);
// The paper of this process's locale: LC_ALL, else LC_PAPER, else LANG.
Paper localePaper();

// The monospace face that the PDF embeds (Debian's fonts-dejavu-core).
inline constexpr const char* kPrinterPdfFont =
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// The pages as a PDF document on the paper: each page's rows in a 10-point monospace face,
// 80 columns, 66 rows spread over the page's height. When pages were dropped, the first
// page says how many in its top margin. No pages make one empty page. Nullopt, with the
// reason in error, when the PDF library fails (the font missing, no memory).
std::optional<QByteArray> printerPdf(const PrinterPages& pages, Paper paper,
                                     QString* error = nullptr,
                                     const char* fontPath = kPrinterPdfFont);

} // namespace halvex
