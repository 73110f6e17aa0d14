// /printer, /printer/flush and /printer.pdf.
#include "control/ApiNames.h"
#include "control/ControlApi.h"
#include "printer/PrinterPdf.h"
#include "server/Server.h"

namespace halvex {

void addPrinterRoutes(ApiRoutes& routes, ControlApi& api)
{
    // The size and the text are taken in one call on the main thread, so they describe the same
    // moment.
    routes.add("GET", api::kPrinter, [&api](const HttpRequest&) {
        return api.replyOnMain([&] {
            return HttpReply::json(
                200,
                QJsonObject{{QLatin1String(api::kPending), int(api.server().printBuffer().size())},
                            {QLatin1String(api::kText), QString::fromLatin1(api.printerText())}});
        });
    });
    routes.add("GET", api::kPrinterPdf, [&api](const HttpRequest& request) {
        const std::string from = request.queryValue(api::kFrom);
        // No "from" value means all the pages and kFromLast only those of the last flush. Anything
        // else is refused here, before the main thread is troubled.
        if (!from.empty() && from != api::kFromLast)
            return HttpReply::error(400, QStringLiteral("from= takes \"%1\" (the last flush)")
                                             .arg(QLatin1String(api::kFromLast)));
        // The pages are taken on the main thread (their rows are shared, not copied); the
        // document is made here, on the API's thread, so the main thread goes on.
        std::optional<PrinterPages> pages;
        // Both variables are filled through the lambda's references. When onMain returns false the
        // lambda's results cannot be used, so that branch has to return before pages is
        // dereferenced.
        Paper paper = Paper::A4;
        if (!api.onMain([&] {
                const Server& server = api.server();
                pages = from.empty() ? server.printerPages() : server.lastFlushPages();
                paper = server.printerPaper();
            }))
            return HttpReply::error(503, QStringLiteral("The server is stopping"));
        QString error;
        const std::optional<QByteArray> pdf = printerPdf(*pages, paper, &error);
        if (!pdf)
            return HttpReply::error(500, error);
        HttpReply reply;
        reply.contentType = "application/pdf";
        // "attachment" makes a browser save the document under this name instead of showing it in
        // the page.
        reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"printer.pdf\"");
        // The copy goes by length, so zero bytes inside the PDF do not cut it short.
        reply.body = pdf->toStdString();
        return reply;
    });
    routes.add("POST", api::kPrinterFlush, [&api](const HttpRequest&) {
        return api.replyOnMain([&] {
            api.server().flushPrinter();
            // The 0 is written as a constant once flushPrinter has returned; it is not read back
            // from the buffer.
            return HttpReply::json(200, QJsonObject{{QLatin1String(api::kPending), 0}});
        });
    });
}

} // namespace halvex
