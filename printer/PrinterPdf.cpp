/*
 * Builds a PDF in memory from laid-out printer pages with the libharu library, and picks the paper
 * from a name or from the process's locale. Library errors reach one record through a callback,
 * while the drawing code also checks what the calls return and stops at the first failure. Each
 * page goes through the same steps: add it, set its size, begin text, draw the note and rows, end
 * text. The finished document is saved to the library's own stream and copied from there into the
 * returned bytes.
 */
#include "printer/PrinterPdf.h"

#include <hpdf.h>

#include <QFile>

#include <algorithm>
#include <memory>

namespace halvex {

std::optional<Paper> paperFromName(QByteArrayView name)
{
    const QByteArray lower = name.toByteArray().trimmed().toLower();
    if (lower == "letter")
        return Paper::Letter;
    if (lower == "a4")
        return Paper::A4;
    return std::nullopt;
}

Paper paperForLocale(QByteArrayView locale)
{
    // language_TERRITORY.codeset@modifier
    const qsizetype underscore = locale.indexOf('_');
    // Names without a territory, such as "C", "POSIX" or "de", end here.
    if (underscore < 0)
        return Paper::A4;
    QByteArrayView territory = locale.sliced(underscore + 1);
    // Cuts the codeset and the modifier: "US.UTF-8" becomes "US", and "DE@euro" becomes "DE".
    for (const char end : {'.', '@'}) {
        const qsizetype at = territory.indexOf(end);
        if (at >= 0)
            territory = territory.first(at);
    }
    static constexpr const char* kLetter[] = {"US", "CA", "MX", "PH", "CL", "CO", "CR",
                                              "GT", "NI", "PA", "PR", "SV", "VE", "DO"};
    // The comparison is case-sensitive, so "en_us" gets A4.
    for (const char* t : kLetter)
        if (territory == QByteArrayView(t))
            return Paper::Letter;
    return Paper::A4;
}

Paper localePaper()
{
    // The first variable that isn't empty decides alone: LC_ALL=C gives A4 even when LANG is
    // en_US.UTF-8. An empty variable counts as unset.
    for (const char* name : {"LC_ALL", "LC_PAPER", "LANG"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty())
            return paperForLocale(value);
    }
    return Paper::A4;
}

namespace {

constexpr HPDF_REAL kFontSize = 10;
constexpr HPDF_REAL kNoteSize = 7;
// Above and below the rows; the note of dropped pages stands in the top one.
constexpr HPDF_REAL kMargin = 18;

// The library's errors end up here instead of in a jump or an abort: the first one is
// kept, and each call's result is checked as well.
struct HpdfError {
    HPDF_STATUS status = HPDF_OK;
    HPDF_STATUS detail = 0;
};

// data is the HpdfError given to HPDF_New. Returning normally lets the failed library call return
// to its caller; later errors don't overwrite the first.
void onHpdfError(HPDF_STATUS status, HPDF_STATUS detail, void* data)
{
    auto* error = static_cast<HpdfError*>(data);
    if (error->status == HPDF_OK) {
        error->status = status;
        error->detail = detail;
    }
}

// Frees the document on every return path, together with the pages and fonts it owns.
struct DocFree {
    void operator()(HPDF_Doc doc) const { HPDF_Free(doc); }
};

} // namespace

std::optional<QByteArray> printerPdf(const PrinterPages& pages, Paper paper, QString* error,
                                     const char* fontPath)
{
    // Declared before doc so that it is destroyed after it: the library keeps a pointer to it for
    // the document's whole life.
    HpdfError failure;
    const auto fail = [&](const QString& what) -> std::optional<QByteArray> {
        if (error)
            *error = failure.status == HPDF_OK ? what
                                               : QStringLiteral("%1 (PDF library error 0x%2, %3)")
                                                     .arg(what)
                                                     .arg(failure.status, 4, 16, QLatin1Char('0'))
                                                     .arg(failure.detail);
        return std::nullopt;
    };
    // Tested before any library call, so failure.status is still HPDF_OK and the message carries
    // no library code.
    if (!QFile::exists(QFile::decodeName(fontPath)))
        return fail(QStringLiteral("the font %1 is missing (Debian package fonts-dejavu-core)")
                        .arg(QFile::decodeName(fontPath)));
    const std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocFree> doc(
        HPDF_New(onHpdfError, &failure));
    if (!doc)
        return fail(QStringLiteral("cannot start a PDF document"));
    HPDF_Doc pdf = doc.get();
    if (HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL) != HPDF_OK ||
        HPDF_SetInfoAttr(pdf, HPDF_INFO_TITLE, "Printer output") != HPDF_OK ||
        HPDF_SetInfoAttr(pdf, HPDF_INFO_CREATOR, "Halvex Server") != HPDF_OK)
        return fail(QStringLiteral("cannot set up the PDF document"));
    const char* fontName = HPDF_LoadTTFontFromFile(pdf, fontPath, HPDF_TRUE);
    // WinAnsiEncoding holds every character a row can have: printable ASCII and Latin-1
    // from 0xA0 up (control bytes are shown in caret notation).
    HPDF_Font font = fontName ? HPDF_GetFont(pdf, fontName, "WinAnsiEncoding") : nullptr;
    if (!font)
        return fail(QStringLiteral("cannot load the font %1").arg(QFile::decodeName(fontPath)));

    // Glyph widths are in thousandths of the font size: a width of 602 at 10 points gives 6.02
    // points, so 80 columns take 481.6.
    const HPDF_REAL advance = HPDF_REAL(HPDF_Font_GetUnicodeWidth(font, 'M')) * kFontSize / 1000;
    const HPDF_PageSizes size = paper == Paper::Letter ? HPDF_PAGE_SIZE_LETTER : HPDF_PAGE_SIZE_A4;
    // With no pages the loop still runs once for the empty sheet; the test of p before
    // pages.rows(p) keeps that pass from asking for a page that doesn't exist.
    const qsizetype pageCount = std::max<qsizetype>(pages.pageCount(), 1);
    for (qsizetype p = 0; p < pageCount; ++p) {
        HPDF_Page page = HPDF_AddPage(pdf);
        if (!page || HPDF_Page_SetSize(page, size, HPDF_PAGE_PORTRAIT) != HPDF_OK)
            return fail(QStringLiteral("cannot add a page"));
        const HPDF_REAL width = HPDF_Page_GetWidth(page);
        const HPDF_REAL height = HPDF_Page_GetHeight(page);
        // On Letter, 792 points high, this is (792 - 36) / 66, about 11.45 points a row.
        const HPDF_REAL leading = (height - 2 * kMargin) / PrinterPages::kRows;
        const HPDF_REAL left = (width - advance * PrinterPages::kColumns) / 2;
        if (HPDF_Page_BeginText(page) != HPDF_OK)
            return fail(QStringLiteral("cannot write a page"));
        bool ok = true;
        if (p == 0 && pages.dropped() > 0) {
            const QByteArray note =
                "[earlier pages dropped: " + QByteArray::number(pages.dropped()) + "]";
            ok = HPDF_Page_SetFontAndSize(page, font, kNoteSize) == HPDF_OK &&
                 HPDF_Page_TextOut(page, left, height - kMargin + 6, note.constData()) == HPDF_OK;
        }
        ok = ok && HPDF_Page_SetFontAndSize(page, font, kFontSize) == HPDF_OK;
        if (p < pages.pageCount()) {
            const QList<QByteArray> rows = pages.rows(p);
            for (qsizetype r = 0; ok && r < rows.size(); ++r) {
                QByteArray row = rows[r];
                // Trailing spaces leave no mark on paper. A row left empty is skipped, but r still
                // counts it, so the rows below keep their places.
                while (row.endsWith(' '))
                    row.chop(1);
                if (row.isEmpty())
                    continue;
                // Text is placed by its baseline, measured up from the bottom edge: on Letter row
                // 0 stands at 792 - 18 - 8 = 766 and row 65 at about 21.5, still above the bottom
                // margin.
                const HPDF_REAL baseline =
                    height - kMargin - leading * HPDF_REAL(r) - kFontSize * 0.8f;
                ok = HPDF_Page_TextOut(page, left, baseline, row.constData()) == HPDF_OK;
            }
        }
        if (!ok || HPDF_Page_EndText(page) != HPDF_OK)
            return fail(QStringLiteral("cannot write a page"));
    }
    if (HPDF_SaveToStream(pdf) != HPDF_OK)
        return fail(QStringLiteral("cannot make the PDF document"));
    QByteArray bytes(qsizetype(HPDF_GetStreamSize(pdf)), Qt::Uninitialized);
    // Holds the room in bytes going in and the count actually read coming out; a short read is
    // treated as a failure below.
    HPDF_UINT32 length = HPDF_UINT32(bytes.size());
    const HPDF_STATUS read =
        HPDF_ReadFromStream(pdf, reinterpret_cast<HPDF_BYTE*>(bytes.data()), &length);
    // The whole stream in one read ends it: the library answers "end of stream".
    if ((read != HPDF_OK && read != HPDF_STREAM_EOF) || length != HPDF_UINT32(bytes.size()))
        return fail(QStringLiteral("cannot read the PDF document back"));
    return bytes;
}

} // namespace halvex
