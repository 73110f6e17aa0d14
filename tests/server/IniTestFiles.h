#pragma once

#include "server/SettingsFile.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

namespace halvex::test {

// A byte string from a literal that may hold zero bytes.
template <std::size_t N> QByteArray bytesOf(const char (&literal)[N])
{
    return QByteArray(literal, qsizetype(N - 1));
}

inline void putFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines of a file, without their line ends.
inline QList<QByteArray> fileLines(const QString& path)
{
    QByteArray bytes = fileBytes(path);
    bytes.replace("\r\n", "\n");
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// All the settings as text, so that a failed comparison shows which one differs.
inline QByteArray describe(const SavedSettings& s)
{
    return QStringLiteral("INI=%1 Port=%2 Baud=%3 LogFlag=%4 StatsFlag=%5 Buffer=%6 Top=%7 "
                          "Left=%8 Disks=[%9|%10|%11|%12] Protect=%13%14%15%16")
        .arg(s.version)
        .arg(s.port)
        .arg(s.baud)
        .arg(s.logFlag)
        .arg(s.statsFlag)
        .arg(QString::fromLatin1(s.printBuffer.toHex()))
        .arg(s.top)
        .arg(s.left)
        .arg(s.disks[0], s.disks[1], s.disks[2], s.disks[3])
        .arg(int(s.protect[0]))
        .arg(int(s.protect[1]))
        .arg(int(s.protect[2]))
        .arg(int(s.protect[3]))
        .toUtf8();
}

} // namespace halvex::test
