/*
 * Pins down the lookup tables and small rules of the serial link, mostly by comparing one call per
 * row with a literal answer: paths and numbers of ports, machine types by baud rate, error texts,
 * and whether two identities mean the same device. Those tests work on plain values and need no
 * hardware. The last test instead builds a small sysfs tree in a temporary directory and lets
 * DeviceIdentity::of search it, using the device number of a file that is really open.
 */
#include "link/ComPort.h"
#include "link/MachineType.h"
#include "link/PortMap.h"

#include "link/DeviceIdentity.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Test columns carry their values through Qt's metatype system, so the type is declared to it. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(halvex::DeviceIdentity)

using namespace halvex;

// The fixed tables of the link: port numbers to devices, machine types, error texts.
class TestSerialTables : public QObject {
    Q_OBJECT
private slots:
    void defaultDevices_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("path");
        // The ports form three groups of four, and the rows take both ends of each, where an error
        // by one would show: COM8 is the last of the group from COM5, so its index is 8 - 5 = 3.
        QTest::newRow("COM1") << 1 << "/dev/ttyS0";
        QTest::newRow("COM4") << 4 << "/dev/ttyS3";
        QTest::newRow("COM5") << 5 << "/dev/ttyUSB0";
        QTest::newRow("COM8") << 8 << "/dev/ttyUSB3";
        QTest::newRow("COM9") << 9 << "/dev/ttyACM0";
        QTest::newRow("COM12") << 12 << "/dev/ttyACM3";
        // Numbers outside 1 to 12 give an empty path. A null and an empty QString compare equal,
        // so either would pass.
        QTest::newRow("no port 0") << 0 << "";
        QTest::newRow("no port 13") << 13 << "";
        QTest::newRow("no negative port") << -1 << "";
    }
    void defaultDevices()
    {
        QFETCH(int, n);
        QFETCH(QString, path);
        QCOMPARE(PortMap().devicePath(n), path);
    }

    void overrides_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("override");
        QTest::addColumn<int>("asked");
        QTest::addColumn<QString>("path");
        const QString byId = "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0";
        QTest::newRow("overridden port") << 5 << byId << 5 << byId;
        QTest::newRow("neighbour keeps default") << 5 << byId << 6 << "/dev/ttyUSB1";
        QTest::newRow("pty for COM1") << 1 << "/dev/pts/7" << 1 << "/dev/pts/7";
        QTest::newRow("empty restores default") << 1 << "" << 1 << "/dev/ttyS0";
        QTest::newRow("port 0 ignored") << 0 << "/dev/pts/7" << 0 << "";
        QTest::newRow("port 13 ignored") << 13 << "/dev/pts/7" << 13 << "";
    }
    void overrides()
    {
        QFETCH(int, n);
        QFETCH(QString, override);
        QFETCH(int, asked);
        QFETCH(QString, path);
        PortMap map;
        // The earlier override makes the second call prove that it replaces the first. Without it,
        // "empty restores default" would pass even if an empty path were simply ignored.
        map.setOverride(n, "/dev/earlier");
        map.setOverride(n, override);
        QCOMPARE(map.devicePath(asked), path);
    }

    void keys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("n");
        QTest::newRow("COM1") << "COM1" << 1;
        QTest::newRow("COM12") << "COM12" << 12;
        QTest::newRow("lower case") << "com5" << 5;
        QTest::newRow("COM0") << "COM0" << 0;
        QTest::newRow("COM13") << "COM13" << 0;
        // Only the plain spelling of a number counts. A lenient conversion would read 05, +5 and a
        // blank before 5 as 5, and one port would have several keys.
        QTest::newRow("leading zero") << "COM05" << 0;
        QTest::newRow("sign") << "COM+5" << 0;
        QTest::newRow("blank") << "COM 5" << 0;
        QTest::newRow("no number") << "COM" << 0;
        QTest::newRow("other key") << "Port" << 0;
        // The number does not fit in an int, and a failed conversion has to end as 0, no port,
        // like the other bad keys.
        QTest::newRow("huge") << "COM99999999999" << 0;
    }
    void keys()
    {
        QFETCH(QString, key);
        QFETCH(int, n);
        QCOMPARE(PortMap::numberOfKey(key), n);
    }

    void machineTypes_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<QString>("caption"); // empty: no machine type
        QTest::addColumn<QString>("picture");
        QTest::addColumn<int>("next");
        // The next rates form a ring: 38400, 57600, 115200 and back to 38400.
        QTest::newRow("CoCo 1") << 38400 << "CoCo 1 @ 38,400 bps"
                                << "COCO1" << 57600;
        QTest::newRow("CoCo 2") << 57600 << "CoCo 2 @ 57,600 bps"
                                << "COCO2" << 115200;
        QTest::newRow("CoCo 3") << 115200 << "CoCo 3 @ 115,200 bps"
                                << "COCO3" << 38400;
        // A rate without a machine type is its own successor, so stepping from it changes nothing.
        QTest::newRow("9600") << 9600 << ""
                              << "" << 9600;
        QTest::newRow("zero") << 0 << ""
                              << "" << 0;
        QTest::newRow("negative") << -38400 << ""
                                  << "" << -38400;
    }
    void machineTypes()
    {
        QFETCH(int, baud);
        QFETCH(QString, caption);
        QFETCH(QString, picture);
        QFETCH(int, next);
        const MachineType* type = machineTypeForBaud(baud);
        // An empty caption in the row demands a null pointer, and the fields are read only when
        // there is a type.
        QCOMPARE(type != nullptr, !caption.isEmpty());
        if (type) {
            QCOMPARE(type->baud, baud);
            QCOMPARE(QString(type->caption), caption);
            QCOMPARE(QString(type->picture), picture);
        }
        QCOMPARE(nextCoCoBaud(baud), next);
    }

    void errorTexts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text");
        // This kind has a fixed sentence and its message is not shown. The other kinds below are
        // put together from kind and message.
        QTest::newRow("held elsewhere") << "EAlreadyOpen"
                                        << "Permission error while locking the device"
                                        << "This port is already in use by another application.";
        QTest::newRow("no device")
            << "ENoDevice"
            << "No such file or directory"
            << "ENoDevice error raised, with message : No such file or directory";
        QTest::newRow("empty message") << "EHangUp"
                                       << ""
                                       << "EHangUp error raised, with message : ";
    }
    void errorTexts()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(QString, text);
        // The outer parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE((PortError{kind, message}.messageText()), text);
    }

    // Which device a lost line may be reopened on.
    void sameDevice_data()
    {
        QTest::addColumn<DeviceIdentity>("was");
        QTest::addColumn<DeviceIdentity>("now");
        QTest::addColumn<bool>("same");
        // The fields are the device number, then the USB vendor, product and serial number. The
        // two identities below have no USB data, so they have just the number to go by.
        const DeviceIdentity ftdi{makedev(188, 0), "0403", "6001", "A123"};
        const DeviceIdentity serial0{makedev(4, 64), {}, {}, {}};
        const DeviceIdentity pts7{makedev(136, 7), {}, {}, {}};
        QTest::newRow("the adapter again") << ftdi << ftdi << true;
        // For a USB adapter the USB fields decide and the device number does not: 188:0 has become
        // 188:1 and it is still the same adapter.
        QTest::newRow("the adapter in another socket")
            << ftdi << DeviceIdentity{makedev(188, 1), "0403", "6001", "A123"} << true;
        // The reverse case: the number is equal, but serial number B777 is not A123.
        QTest::newRow("another adapter of the same kind")
            << ftdi << DeviceIdentity{makedev(188, 0), "0403", "6001", "B777"} << false;
        QTest::newRow("another make on ttyUSB0")
            << ftdi << DeviceIdentity{makedev(188, 0), "067b", "2303", ""} << false;
        QTest::newRow("a built-in port again") << serial0 << serial0 << true;
        // Without USB data the device number decides, so 4:65 is not 4:64.
        QTest::newRow("another built-in port")
            << serial0 << DeviceIdentity{makedev(4, 65), {}, {}, {}} << false;
        QTest::newRow("an adapter where a built-in port was") << serial0 << ftdi << false;
        // The system gives a pty's number out again once it is free, so an equal number proves
        // nothing.
        QTest::newRow("a pty of the same number") << pts7 << pts7 << false;
        // Two empty identities agree in every field, yet unknown must not pass for the same.
        QTest::newRow("nothing known") << DeviceIdentity{} << DeviceIdentity{} << false;
    }
    void sameDevice()
    {
        QFETCH(DeviceIdentity, was);
        QFETCH(DeviceIdentity, now);
        QFETCH(bool, same);
        QCOMPARE(was.sameAs(now), same);
    }

    // The identity as the kernel reports it: the USB device above the terminal in sysfs.
    void identityFromSysfs_data()
    {
        QTest::addColumn<bool>("usb");
        QTest::addColumn<QByteArray>("serial");
        QTest::newRow("USB adapter with a serial number") << true << QByteArray("A123");
        QTest::newRow("USB adapter without one") << true << QByteArray();
        QTest::newRow("no USB device above it") << false << QByteArray();
    }
    void identityFromSysfs()
    {
        QFETCH(bool, usb);
        QFETCH(QByteArray, serial);
        // /dev/null stands for the terminal: any character device has a number.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        struct stat st {};
        QVERIFY(::fstat(fd, &st) == 0);
        QTemporaryDir sys;
        // The ID files belong to the USB device, four directories above the terminal's own, so the
        // search has to climb to find them.
        const QString usbDevice = sys.path() + "/devices/pci0/usb1/1-2";
        const QString tty = usbDevice + "/1-2:1.0/ttyUSB0/tty/ttyUSB0";
        QVERIFY(QDir().mkpath(tty));
        // Sysfs values end with a newline, so one is added here, counted in size() + 1, and the
        // comparisons below expect it removed. The QFile closes as the lambda returns, so the text
        // is on disk before it is read.
        auto put = [](const QString& path, const QByteArray& text) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(text + "\n") == text.size() + 1;
        };
        if (usb) {
            QVERIFY(put(usbDevice + "/idVendor", "0403"));
            QVERIFY(put(usbDevice + "/idProduct", "6001"));
            // An adapter without a serial number gets no file at all, not an empty one.
            if (!serial.isEmpty())
                QVERIFY(put(usbDevice + "/serial", serial));
        }
        QVERIFY(QDir().mkpath(sys.path() + "/dev/char"));
        // Sysfs names these links by major and minor number. On Linux /dev/null is 1:3, so the
        // link is dev/char/1:3 and leads to the made-up terminal.
        QVERIFY(QFile::link(
            tty,
            sys.path() + QString("/dev/char/%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev))));
        const DeviceIdentity identity = DeviceIdentity::of(fd, QFile::encodeName(sys.path()));
        ::close(fd);
        QCOMPARE(identity.device, st.st_rdev);
        QCOMPARE(identity.isUsb(), usb);
        QCOMPARE(identity.usbVendor, usb ? QByteArray("0403") : QByteArray());
        QCOMPARE(identity.usbProduct, usb ? QByteArray("6001") : QByteArray());
        QCOMPARE(identity.usbSerial, serial);
    }
};

QTEST_GUILESS_MAIN(TestSerialTables)
#include "tst_serialtables.moc"
