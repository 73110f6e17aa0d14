#include "platform/BytePath.h"

#include "platform/NativePath.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace halvex {

BytePath BytePath::fromUserText(const QString& text)
{
    return BytePath(nativePath(text));
}

QString BytePath::displayText() const
{
    return pathFromNative(bytes_);
}

BytePath BytePath::folder() const
{
    QByteArray path = bytes_;
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return BytePath(".");
    path.truncate(slash);
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return BytePath(path.isEmpty() ? QByteArray("/") : path);
}

BytePath BytePath::child(QByteArrayView name) const
{
    QByteArray path = bytes_;
    if (!path.endsWith('/'))
        path += '/';
    return BytePath(path.append(name));
}

BytePath userFolder(const char* variable, QByteArrayView belowHome)
{
    const QByteArray folder = qgetenv(variable);
    if (folder.startsWith('/'))
        return BytePath(folder);
    QByteArray home = qgetenv("HOME");
    if (home.isEmpty())
        home = QFile::encodeName(QDir::homePath());
    return BytePath(home).child(belowHome);
}

bool makeFolders(const BytePath& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT)
        return false;
    const BytePath above = folder.folder();
    if (!(above == folder) && !makeFolders(above))
        return false;
    return ::mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST;
}

} // namespace halvex
