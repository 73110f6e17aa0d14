/*
 * Builds the message for a failed port open: the error's own text, extended with the address or
 * device when its kind is EAlreadyOpen.
 */
#include "server/PortInUse.h"

namespace halvex {

QString openFailureText(const PortError& error, int n, const PortMap& map)
{
    const QString text = error.messageText();
    if (error.kind != QLatin1String("EAlreadyOpen"))
        return text;
    if (n == PortMap::kTcpPort)
        return text + QStringLiteral("\n\n%1 is already in use \u2014 another copy of this "
                                     "program, or an emulator's own server?")
                          .arg(map.tcpAddress());
    // arg works on the literal alone, before the +, so a %1 within text stays as it is.
    return text + QStringLiteral("\n\nCOM%1 (%2) is already in use \u2014 another copy of this "
                                 "program, or a terminal program such as minicom?")
                      .arg(n)
                      .arg(map.devicePath(n));
}

} // namespace halvex
