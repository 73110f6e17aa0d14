// The same sector-read responder as responder.c, written on QSerialPort and the Qt event
// loop: the floor of any Qt program that serves the link, without the server's work.
// Usage: qt_responder <tty> <image>
#include <QCoreApplication>
#include <QFile>
#include <QSerialPort>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const int image = ::open(argv[2], O_RDONLY);
    QSerialPort port(QString::fromLocal8Bit(argv[1]));
    port.setBaudRate(115200);
    if (image < 0 || !port.open(QIODevice::ReadWrite))
        return 1;
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        while (port.bytesAvailable() >= 5) {
            char req[5];
            port.read(req, 5);
            const uint32_t lsn =
                (uint32_t(uint8_t(req[2])) << 16) | (uint8_t(req[3]) << 8) | uint8_t(req[4]);
            uint8_t reply[259] = {};
            if (::pread(image, reply + 1, 256, off_t(lsn) * 256) <= 0)
                std::memset(reply + 1, 0xFF, 256);
            uint32_t sum = 0;
            for (int i = 1; i <= 256; ++i)
                sum += reply[i];
            reply[257] = uint8_t(sum >> 8);
            reply[258] = uint8_t(sum);
            port.write(reinterpret_cast<const char*>(reply), sizeof reply);
        }
    });
    return app.exec();
}
