/*
 * Turns the [Control] and [Library] keys into a ControlSettings. A number that is missing or out
 * of range leaves the default in place, while a Listen value that does not parse switches the API
 * off and leaves a problem text. parseListen sets host and port only once the whole value is
 * accepted, and authority() puts back the brackets it strips.
 */
#include "control/ControlSettings.h"

#include "control/ImageLibrary.h"
#include "server/SettingsFile.h"

#include <QHostAddress>

namespace halvex {

ControlSettings ControlSettings::read(const SettingsFile& file)
{
    ControlSettings s;
    const QString listen =
        file.readString("Control", "Listen", QString::fromLatin1(kDefaultListen)).trimmed();
    s.listenGiven = !file.readString("Control", "Listen", QString()).trimmed().isEmpty();
    if (!s.parseListen(listen)) {
        s.off = true;
        s.problem = QStringLiteral("[Control] Listen=%1 is not host:port or off; the control API "
                                   "stays off")
                        .arg(listen);
    }
    bool ok = false;
    const qint64 max = file.readString("Control", "MaxUpload", QString()).trimmed().toLongLong(&ok);
    if (ok && max > 0)
        s.maxUpload = max;
    const int timeout = file.readString("Control", "FetchTimeout", QString()).trimmed().toInt(&ok);
    if (ok && timeout > 0 && timeout <= 3600)
        s.fetchTimeout = timeout;
    s.libraryFolder = BytePath(file.value("Library", "Folder").value_or(QByteArray()));
    if (s.libraryFolder.isEmpty())
        s.libraryFolder = ImageLibrary::defaultFolder();
    return s;
}

bool ControlSettings::parseListen(const QString& text)
{
    if (text.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
        off = true;
        return true;
    }
    // Splitting at the last colon lets "[::1]:6809" give the host "[::1]" and port 6809. A bare
    // "::1" splits into ":" and 1, and is refused below for the colon left in its host.
    const int colon = int(text.lastIndexOf(QLatin1Char(':')));
    if (colon <= 0)
        return false;
    QString h = text.left(colon);
    bool ok = false;
    const int p = text.mid(colon + 1).toInt(&ok);
    if (!ok || p < 0 || p > 65535)
        return false;
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    else if (h.contains(QLatin1Char(':')))
        return false; // IPv6 needs its brackets
    if (h.isEmpty())
        return false;
    host = h;
    port = p;
    off = false;
    return true;
}

QString ControlSettings::authority() const
{
    const QString h =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return h + QLatin1Char(':') + QString::number(port);
}

bool ControlSettings::isLoopback() const
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Names other than localhost are not looked up: QHostAddress is null for them, so they count
    // as not loopback.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace halvex
