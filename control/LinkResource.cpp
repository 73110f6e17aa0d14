// /status, /port, /machine, /logging, /log and the event stream /events.
#include "control/ApiNames.h"
#include "control/ApiRequests.h"
#include "control/ControlApi.h"
#include "control/EventHub.h"
#include "control/QrCode.h"
#include "server/Server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>

#include <array>

namespace halvex {

namespace {

// The index is the machine number less one, so machine 1 gives 38400 and machine 3 gives 115200.
// The range check in machine() has to match the number of entries here.
constexpr std::array<qint32, 3> kMachineBauds{38400, 57600, 115200};

// The body is parsed on the calling thread, and the list lookup and the opening then run together
// on the main thread. A number missing from the list gives 404, a listed port that does not open
// gives 409, and success returns the port object.
HttpReply selectPort(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto body = jsonBody(request, refusal);
    // The field is looked up only if the body parsed, so refusal still holds the answer of
    // whichever step failed first.
    const auto n = body ? intField(*body, "port", refusal) : std::nullopt;
    if (!n)
        return refusal;
    return api.replyOnMain([&] {
        Server& server = api.server();
        bool listed = false;
        for (const PortEntry& e : server.portList())
            listed = listed || e.number == *n;
        if (!listed)
            return HttpReply::error(404,
                                    QStringLiteral("There is no port %1 in the port list").arg(*n));
        bool open = false;
        // gatherMessages returns the texts that turn up while the lambda runs, so the success flag
        // has to come out through the captured variable.
        const QStringList messages = server.gatherMessages([&] { open = server.selectPort(*n); });
        if (!open)
            return HttpReply::error(409, messages.isEmpty()
                                             ? QStringLiteral("The port cannot be opened")
                                             : messages.join(QLatin1Char('\n')));
        return HttpReply::json(200, QJsonObject{{QStringLiteral("port"), api.portObject()}});
    });
}

HttpReply machine(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto body = jsonBody(request, refusal);
    const auto machine = body ? intField(*body, "machine", refusal) : std::nullopt;
    if (!machine)
        return refusal;
    // This has to come before the table lookup: 0 would wrap to a huge index and 4 would read
    // index 3, one past the last entry.
    if (*machine < 1 || *machine > 3)
        return HttpReply::error(400, QStringLiteral("\"machine\" must be 1, 2 or 3"));
    const qint32 baud = kMachineBauds[size_t(*machine - 1)];
    // The lambda refers to locals of this function, so it relies on replyOnMain waiting until the
    // work is done.
    return api.replyOnMain([&] {
        bool done = false;
        const QStringList messages =
            api.server().gatherMessages([&] { done = api.server().setBaudAndShow(baud); });
        if (!done)
            return HttpReply::error(409, messages.isEmpty()
                                             ? QStringLiteral("The rate cannot be set")
                                             : messages.join(QLatin1Char('\n')));
        return HttpReply::json(200, QJsonObject{{QStringLiteral("machine"), *machine},
                                                {QStringLiteral("baud"), baud}});
    });
}

HttpReply logging(ControlApi& api, const HttpRequest& request)
{
    HttpReply refusal;
    const auto body = jsonBody(request, refusal);
    const auto on = body ? boolField(*body, api::kOn, refusal) : std::nullopt;
    if (!on)
        return refusal;
    // There is no failure branch here: the reply repeats the requested value and does not read the
    // state back.
    return api.replyOnMain([&] {
        api.server().setLoggingAndShow(*on);
        return HttpReply::json(200, QJsonObject{{QStringLiteral("logging"), *on}});
    });
}

// The follower joins the hub before the status is read. In the other order, a change made between
// the two steps would be in neither the status nor the stream.
HttpReply events(ControlApi& api)
{
    auto client = api.events().add();
    if (!client)
        return HttpReply::error(503, QStringLiteral("Too many followers of the event stream"));
    QJsonObject status;
    // onStreamEnd is not set yet at this point, so the follower has to be taken out of the hub by
    // hand before the refusal goes out.
    if (!api.onMain([&] { status = api.statusObject(); })) {
        api.events().remove(client);
        return HttpReply::error(503, QStringLiteral("The server is stopping"));
    }
    // The first thing pushed here is the whole status, so a new follower has a starting point for
    // the events that come later.
    client->push(
        EventHub::format(api::kEventStatus, QJsonDocument(status).toJson(QJsonDocument::Compact)));
    HttpReply reply;
    reply.contentType = "text/event-stream";
    reply.events = client;
    // The lambda keeps its own copy of client, so the same follower can still be named when the
    // stream ends. Without the removal its place would stay taken, and add() refuses when there
    // are too many.
    reply.onStreamEnd = [&api, client] { api.events().remove(client); };
    return reply;
}

// The page's address on the network, with the key, and its QR code: for a phone.
HttpReply qr(ControlApi& api)
{
    const ControlSettings& settings = api.settings();
    QHostAddress host(settings.host);
    // A wildcard address means "listen on every interface" and is nothing a phone can open, so the
    // first IPv4 address that is not loopback takes its place. With several networks, the order in
    // which Qt lists them decides.
    if (host == QHostAddress::AnyIPv4 || host == QHostAddress::AnyIPv6 ||
        host == QHostAddress::Any) {
        // Cleared first, so that finding no usable address leaves a null host, which the test
        // below refuses, instead of a QR code for the wildcard.
        host = QHostAddress();
        for (const QHostAddress& a : QNetworkInterface::allAddresses())
            if (!a.isLoopback() && a.protocol() == QAbstractSocket::IPv4Protocol) {
                host = a;
                break;
            }
    }
    // The null test also catches a host setting that is a name and not a numeric address, because
    // QHostAddress does not resolve names.
    if (host.isNull() || host.isLoopback() || settings.isLoopback())
        return HttpReply::error(
            409, QStringLiteral("The control API listens on %1, which a phone cannot reach. "
                                "Set [Control] Listen=0.0.0.0:%2 in the settings file (on a "
                                "network you trust) and restart the program.")
                     .arg(settings.authority())
                     .arg(settings.port));
    // An IPv6 address needs brackets in a URL, or its own colons would run into the one before the
    // port.
    const QString address = host.protocol() == QAbstractSocket::IPv6Protocol
                                ? QLatin1Char('[') + host.toString() + QLatin1Char(']')
                                : host.toString();
    // The key sits after the "#", and browsers do not send that part of a URL with the request.
    // The page has to read it there for itself.
    const QByteArray url = "http://" + address.toUtf8() + ':' + QByteArray::number(settings.port) +
                           "/#key=" + api.key();
    return HttpReply::json(200,
                           QJsonObject{{QLatin1String(api::kUrl), QString::fromUtf8(url)},
                                       {QLatin1String(api::kSvg), QString::fromUtf8(qrSvg(url))}});
}

} // namespace

// The handlers hold api by reference, so it has to live for as long as the routes can be called.
// Those that touch the server's state go through replyOnMain or onMain, while qr() works from the
// settings and the key alone.
void addLinkRoutes(ApiRoutes& routes, ControlApi& api)
{
    routes.add("GET", api::kStatus, [&api](const HttpRequest&) {
        return api.replyOnMain([&] { return HttpReply::json(200, api.statusObject()); });
    });
    routes.add("POST", api::kPort, [&api](const HttpRequest& r) { return selectPort(api, r); });
    routes.add("POST", api::kMachine, [&api](const HttpRequest& r) { return machine(api, r); });
    routes.add("POST", api::kLogging, [&api](const HttpRequest& r) { return logging(api, r); });
    routes.add("GET", api::kLog, [&api](const HttpRequest&) {
        return api.replyOnMain([&] {
            return HttpReply::json(200, QJsonObject{{QLatin1String(api::kLines),
                                                     QJsonArray::fromStringList(api.recentLog())}});
        });
    });
    routes.add("GET", api::kEvents, [&api](const HttpRequest&) { return events(api); });
    routes.add("GET", api::kQr, [&api](const HttpRequest&) { return qr(api); });
}

} // namespace halvex
