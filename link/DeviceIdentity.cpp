/*
 * Reads which character device a descriptor is open on, and decides whether two such readings mean
 * the same device. The number comes from fstat, the USB details from climbing the sysfs folders. A
 * step that fails returns what is known so far, so device 0 means nothing was identified.
 */
#include "link/DeviceIdentity.h"

#include <QFile>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace halvex {

namespace {

// Pseudo-terminal slaves: majors 136..143 (Unix 98) and 3 (the old BSD ones).
bool pseudoTerminalMajor(unsigned major)
{
    return (major >= 136 && major <= 143) || major == 3;
}

// Gives an empty result for a missing or unreadable file; trimming removes the newline at the end
// of a sysfs value.
QByteArray attribute(const QByteArray& folder, const char* name)
{
    QFile file(QString::fromLocal8Bit(folder + '/' + name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(256).trimmed();
}

} // namespace

bool DeviceIdentity::isPseudoTerminal() const
{
    return pseudoTerminalMajor(major(device));
}

DeviceIdentity DeviceIdentity::of(int fd, const QByteArray& sysRoot)
{
    DeviceIdentity identity;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return identity;
    identity.device = st.st_rdev;
    // /sys/dev/char/M:m leads to the device; the USB device that carries it is the first
    // folder above with an idVendor.
    const QByteArray link = sysRoot + "/dev/char/" + QByteArray::number(major(st.st_rdev)) + ':' +
                            QByteArray::number(minor(st.st_rdev));
    // Resolving the symbolic link first makes the climb below pass through the device's real
    // parent folders. realpath allocates the result, hence the free.
    char* real = ::realpath(link.constData(), nullptr);
    if (!real)
        return identity;
    QByteArray folder(real);
    std::free(real);
    // Ends at the root: /sys/devices is cut to /sys, which is no longer than sysRoot.
    while (folder.size() > sysRoot.size() && folder.startsWith(sysRoot)) {
        if (const QByteArray vendor = attribute(folder, "idVendor"); !vendor.isEmpty()) {
            identity.usbVendor = vendor;
            identity.usbProduct = attribute(folder, "idProduct");
            identity.usbSerial = attribute(folder, "serial");
            break;
        }
        folder.truncate(folder.lastIndexOf('/'));
    }
    return identity;
}

bool DeviceIdentity::sameAs(const DeviceIdentity& other) const
{
    // Two unidentified devices never match, although their fields are equal.
    if (device == 0 || other.device == 0 || isPseudoTerminal() || other.isPseudoTerminal())
        return false;
    // If just one side is USB, its vendor differs from the other's empty one, so the answer is
    // false.
    if (isUsb() || other.isUsb())
        return usbVendor == other.usbVendor && usbProduct == other.usbProduct &&
               usbSerial == other.usbSerial;
    return device == other.device;
}

} // namespace halvex
