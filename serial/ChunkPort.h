#pragma once

#include "protocol/EngineInterfaces.h"

#include <QSerialPort>

#include <cstdint>
#include <stdexcept>

namespace halvex {

// Raised by a read beyond the bytes that a notification announced.
class PortReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The port as the engine sees it during one notification: reads come from the chunk
// of received bytes taken for it; replies are gathered in output and leave together
// when the notification is over (sendGathered), in one system call where the line
// takes them.
class ChunkPort final : public BytePort {
public:
    ChunkPort(const char* data, qint64 size, QSerialPort& serial, QByteArray& output)
        : next_(data), begin_(data), end_(data + size), serial_(serial), output_(output)
    {
    }

    uint8_t readByte() override
    {
        if (next_ == end_)
            throw PortReadError("Read past the received bytes");
        return static_cast<uint8_t>(*next_++);
    }

    void writeByte(uint8_t b) override
    {
        const char c = static_cast<char>(b);
        write(&c, 1);
    }

    void writeBlock(const uint8_t* data, std::size_t count) override
    {
        write(reinterpret_cast<const char*>(data), qint64(count));
    }

    void writeString(const QByteArray& bytes) override
    {
        write(bytes.constData(), bytes.size());
    }

    // How many bytes of the chunk have been read.
    qint64 consumed() const { return next_ - begin_; }

    // Sends what the handlers wrote: straight to the device while nothing waits in the
    // serial port's own queue, the rest (a full line) through that queue. Empties output.
    static void sendGathered(QSerialPort& serial, QByteArray& output);

private:
    void write(const char* data, qint64 count);

    const char* next_;
    const char* const begin_;
    const char* const end_;
    QSerialPort& serial_;
    QByteArray& output_;
};

} // namespace halvex
