#include "serial/ChunkPort.h"

namespace halvex {

void ChunkPort::write(const char* data, qint64 count)
{
    // Checked first: QIODevice::write on a closed device also prints a warning.
    if (!serial_.isOpen())
        throw PortWriteError("Cannot write to the serial port: it is not open");
    if (serial_.write(data, count) != count)
        throw PortWriteError("Cannot write to the serial port: " +
                             serial_.errorString().toStdString());
}

} // namespace halvex
