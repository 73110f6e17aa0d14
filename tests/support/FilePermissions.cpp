/*
 * Switches two capabilities of the calling thread off and on through the raw capget and capset
 * calls. The constructor drops them, and the destructor raises them only if that drop succeeded.
 */
#include "FilePermissions.h"

#include <QFile>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvex::test {

namespace {

constexpr __u32 kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool setEffective(bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 passes two 32-bit words per set; both capabilities lie in the first.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // Only permitted capabilities can be raised, so for an ordinary user this adds nothing.
    if (on)
        data[0].effective |= kOverrides & data[0].permitted;
    else
        data[0].effective &= ~kOverrides;
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace

FilePermissionsEnforced::FilePermissionsEnforced() : dropped_(setEffective(false)) {}

FilePermissionsEnforced::~FilePermissionsEnforced()
{
    if (dropped_)
        setEffective(true);
}

bool FilePermissionsEnforced::refusesWriting(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;
    ::close(fd);
    return false;
}

} // namespace halvex::test
