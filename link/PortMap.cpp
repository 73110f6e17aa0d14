/*
 * Resolves port numbers to device paths, an override winning over a computed default, and turns
 * settings keys into such numbers. The range is checked before a number indexes an array.
 */
#include "link/PortMap.h"

namespace halvex {

namespace {

bool inRange(int n)
{
    return n >= 1 && n <= PortMap::kMaxPort;
}

} // namespace

QString PortMap::devicePath(int n) const
{
    if (!inRange(n))
        return {};
    return overrides_[n].isEmpty() ? defaultPath(n) : overrides_[n];
}

void PortMap::setOverride(int n, const QString& path)
{
    if (inRange(n))
        overrides_[n] = path;
}

void PortMap::setTcpAddress(const QString& address)
{
    tcpAddress_ = address.isEmpty() ? QLatin1String(kDefaultTcpAddress) : address;
}

QString PortMap::defaultPath(int n)
{
    if (!inRange(n))
        return {};
    static constexpr const char* kFamilies[] = {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM"};
    // Four ports per family: n = 7 gives family 6 / 4 = 1 and suffix 6 % 4 = 2, so /dev/ttyUSB2.
    return QLatin1String(kFamilies[(n - 1) / 4]) + QString::number((n - 1) % 4);
}

int PortMap::numberOfKey(QStringView key)
{
    if (!key.startsWith(u"COM", Qt::CaseInsensitive))
        return 0;
    const QStringView digits = key.mid(3);
    // Plain decimal only: no sign, no blanks, no leading zero.
    if (digits.isEmpty() || digits.front() == u'0')
        return 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return 0;
    }
    bool ok = false;
    // Digits too large for an int leave ok false, so they also end as 0.
    const int n = digits.toInt(&ok);
    return ok && inRange(n) ? n : 0;
}

} // namespace halvex
