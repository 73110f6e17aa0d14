/*
 * Feeds test bytes to the engine or a server and keeps the replies for comparison. A delivery adds
 * to received and announces how many bytes are unread; the code under test takes them through
 * readByte, which moves readPos, and its output collects in written. Both buffers keep growing
 * over a port's life.
 */
#include "Fakes.h"

#include "server/Server.h"

#include <QFile>

namespace halvex::test {

void FakePort::deliver(ProtocolEngine& engine, const QByteArray& chunk)
{
    // Bytes left unread by an earlier notification are counted again: 2 left over plus a chunk of
    // 3 announces 5.
    received += chunk;
    if (unread() > 0)
        engine.TriggerAvail(*this, uint16_t(unread()));
}

void FakePort::deliver(Server& server, const QByteArray& chunk)
{
    // The append runs inside the call too, so received changes on the thread that reads it.
    server.link().call([&] {
        received += chunk;
        if (unread() > 0)
            server.serve(*this, uint16_t(unread()));
    });
}

void FakePort::deliverSplit(ProtocolEngine& engine, const QByteArray& bytes,
                            const QList<int>& sizes)
{
    // Ten bytes with sizes 3 and 4 arrive as 3, 4 and 3; five bytes arrive as 3 and 2, because mid
    // stops at the end.
    qsizetype pos = 0;
    for (int n : sizes) {
        if (pos >= bytes.size())
            break;
        deliver(engine, bytes.mid(pos, n));
        pos += n;
    }
    if (pos < bytes.size())
        deliver(engine, bytes.mid(pos));
}

void FakePort::deliverBytewise(ProtocolEngine& engine, const QByteArray& bytes)
{
    for (char c : bytes)
        deliver(engine, QByteArray(1, c));
}

uint8_t FakePort::readByte()
{
    if (readPos >= received.size()) {
        overread = true;
        return 0;
    }
    return uint8_t(received[readPos++]);
}

void FakePort::writeBlock(const uint8_t* data, std::size_t count)
{
    // A block is refused whole: with failAfter 10 and 8 bytes written, 2 more pass, but 3 throw
    // and written stays at 8.
    if (failAfter >= 0 && written.size() + qsizetype(count) > failAfter)
        throw PortWriteError("Output buffer full");
    written.append(reinterpret_cast<const char*>(data), qsizetype(count));
}

void FakePort::writeByte(uint8_t b)
{
    writeBlock(&b, 1);
}

void FakePort::writeString(const QByteArray& bytes)
{
    writeBlock(reinterpret_cast<const uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
}

QStringList FakeLog::texts() const
{
    QStringList out;
    for (const QString& l : lines)
        out << l.mid(20);
    return out;
}

QStringList EngineRig::statTexts() const
{
    QStringList out;
    for (int f = 0; f < Statistics::FieldCount; ++f)
        out << stats.text(Statistics::Field(f));
    return out;
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int b : values)
        out.append(char(b));
    return out;
}

QByteArray allByteValues()
{
    QByteArray out;
    for (int i = 0; i < 256; ++i)
        out.append(char(i));
    return out;
}

QString writeFile(const QString& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir + QLatin1Char('/') + name;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
    return path;
}

QByteArray readFile(const QString& path)
{
    // A file that can't be opened gives the same empty result as an empty one.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace halvex::test
