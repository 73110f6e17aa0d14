// /printer and /printer/flush.
#include "control/ApiNames.h"
#include "control/ControlApi.h"
#include "server/Server.h"

namespace halvex {

void addPrinterRoutes(ApiRoutes& routes, ControlApi& api)
{
    routes.add("GET", api::kPrinter, [&api](const HttpRequest&) {
        return api.replyOnMain([&] {
            return HttpReply::json(
                200,
                QJsonObject{{QLatin1String(api::kPending), int(api.server().printBuffer().size())},
                            {QLatin1String(api::kText), QString::fromLatin1(api.printerText())}});
        });
    });
    routes.add("POST", api::kPrinterFlush, [&api](const HttpRequest&) {
        return api.replyOnMain([&] {
            api.server().flushPrinter();
            return HttpReply::json(200, QJsonObject{{QLatin1String(api::kPending), 0}});
        });
    });
}

} // namespace halvex
