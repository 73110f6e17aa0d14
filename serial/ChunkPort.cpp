#include "serial/ChunkPort.h"

#include <cerrno>
#include <unistd.h>

namespace halvex {

void ChunkPort::write(const char* data, qint64 count)
{
    // Checked first: QIODevice::write on a closed device also prints a warning.
    if (!serial_.isOpen())
        throw PortWriteError("Cannot write to the serial port: it is not open");
    output_.append(data, count);
}

void ChunkPort::sendGathered(QSerialPort& serial, QByteArray& output)
{
    if (output.isEmpty() || !serial.isOpen())
        return output.clear();
    qint64 sent = 0;
    // Writing the device directly saves a turn of the event loop per reply; the
    // serial port's queue keeps the order when it still holds bytes.
    if (serial.bytesToWrite() == 0) {
        while (sent < output.size()) {
            const ssize_t n = ::write(int(serial.handle()), output.constData() + sent,
                                      size_t(output.size() - sent));
            if (n > 0)
                sent += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break; // full (EAGAIN) or failing: the queue takes the rest and reports
        }
    }
    if (sent < output.size())
        serial.write(output.constData() + sent, output.size() - sent);
    output.clear();
}

} // namespace halvex
