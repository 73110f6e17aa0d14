#pragma once

#include <QHostAddress>
#include <QString>
#include <QTcpServer>

#include <httplib.h>

// What the tests that run the real program share to reach its control API: a free port to
// give it, and a client that sends the key on every request.
namespace halvex::test {

// A loopback port that nothing listens on now.
inline int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A client of the API at the loopback port, sending key as its bearer token, waiting up to
// 10 s for a reply.
inline httplib::Client keyedClient(int port, const QString& key)
{
    httplib::Client c("127.0.0.1", port);
    c.set_bearer_token_auth(key.toStdString());
    c.set_read_timeout(10, 0);
    return c;
}

} // namespace halvex::test
