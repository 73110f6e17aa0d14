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
// of received bytes taken for it, writes go straight into the serial port's queue.
class ChunkPort final : public BytePort {
public:
    ChunkPort(const char* data, qint64 size, QSerialPort& serial)
        : next_(data), begin_(data), end_(data + size), serial_(serial)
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

private:
    void write(const char* data, qint64 count);

    const char* next_;
    const char* const begin_;
    const char* const end_;
    QSerialPort& serial_;
};

} // namespace halvex
