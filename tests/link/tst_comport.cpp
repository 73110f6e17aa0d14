/*
 * Drives ComPort against the slave end of a pseudo-terminal while the test plays the device on the
 * master end. A PortMap override leads COM1 to that slave. A typical test calls makePort(),
 * installs its handler or signal spies, opens the port through test::openFailure(), then exchanges
 * bytes or reads the line settings back from the pty. Received bytes arrive in the handler on the
 * link thread, whereas lost lines and errors inside the handler are reported by signals. cleanup()
 * takes the port and the pty down after each test.
 */
#include "Fakes.h"
#include "PortTesting.h"
#include "Pty.h"

#include "link/ComPort.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvex;
using halvex::test::allByteValues;
using halvex::test::Pty;

// Test columns travel as meta types; bytesBothWays_data() has a column of this type.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

speed_t speedConstant(int baud)
{
    // termios names speeds by constants, so the number cannot be compared directly. A rate missing
    // here gives B0, which matches none of the rates the tests set.
    switch (baud) {
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    }
    return B0;
}

QByteArray pattern(int size)
{
    // Since 7 is odd, each run of 256 bytes holds every value once, and i / 256 shifts the next
    // run by one: byte 0 is 0 but byte 256 is 1. A lost or swapped block therefore shows up in a
    // comparison.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 256) & 0xFF);
    return bytes;
}

QByteArray inverted(const QByteArray& bytes)
{
    // Flipping all bits (0x12 becomes 0xED) makes each reply byte differ from the one sent, so an
    // echo by the terminal cannot pass for the handler's answer.
    QByteArray out = bytes;
    for (char& c : out)
        c = char(~c);
    return out;
}

} // namespace

// The port on a real pseudo-terminal: line settings, opening, the bytes both ways and
// what happens when the line goes away.
class TestComPort : public QObject {
    Q_OBJECT

    std::unique_ptr<Pty> pty;
    // Declared after pty so that it is destroyed first, in the same order as cleanup().
    std::unique_ptr<ComPort> port;

    // A port mapped onto a fresh pty as COM1, not yet opened; false without a pty.
    bool makePort()
    {
        // Replaces the pty of an earlier call. The new port has its number but no handler and is
        // still closed, so a test can set the rate and the handler before it opens.
        pty = std::make_unique<Pty>();
        if (!pty->ok())
            return false;
        PortMap map;
        map.setOverride(1, pty->slavePath());
        port = std::make_unique<ComPort>(map);
        port->setComNumber(1);
        return true;
    }

private slots:
    void cleanup()
    {
        // The port goes first: closing the master under an open port is a hang-up, as
        // hangUpClosesThePort() shows, and not a normal close.
        port.reset();
        pty.reset();
    }

    void createdClosed()
    {
        ComPort fresh;
        QVERIFY(!fresh.isOpen());
        QCOMPARE(fresh.ComNumber(), 0);
        QCOMPARE(fresh.Baud(), 115200);
        fresh.close(); // nothing to close
        QVERIFY(!fresh.isOpen());
    }

    void lineSettingsOnOpen_data()
    {
        QTest::addColumn<int>("baud");
        QTest::newRow("CoCo 1") << 38400;
        QTest::newRow("CoCo 2") << 57600;
        QTest::newRow("CoCo 3") << 115200;
    }
    void lineSettingsOnOpen()
    {
        QFETCH(int, baud);
        QVERIFY(makePort());
        QSignalSpy failed(port.get(), &ComPort::failed);
        // setBaud() returns an optional error, so the negation means the rate was accepted. The
        // port is still closed here; the rate has to reach the line when it opens.
        QVERIFY(!port->setBaud(baud));
        // An empty string means that the port opened; otherwise it holds the error text.
        QCOMPARE(test::openFailure(*port), QString());

        // Read from the terminal itself and not from the port, so this shows what was really
        // applied.
        const termios line = pty->slaveSettings();
        QCOMPARE(cfgetospeed(&line), speedConstant(baud));
        QCOMPARE(cfgetispeed(&line), speedConstant(baud));
        QCOMPARE(line.c_cflag & CSIZE, tcflag_t(CS8));
        // No parity, one stop bit and no hardware handshake.
        QCOMPARE(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
        // With software flow control the terminal would take the data bytes 0x11 and 0x13 as stop
        // and go signs, and binary traffic would lose them.
        QCOMPARE(line.c_iflag & (IXON | IXOFF), tcflag_t(0));

        // The pty refuses DTR and RTS; the port runs all the same.
        QTest::qWait(20);
        QVERIFY(port->isOpen());
        // The short wait runs the event loop, so a failure signalled from another thread after
        // opening would be counted.
        QCOMPARE(failed.count(), 0);
    }

    void baudChangeOnOpenPort_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::newRow("CoCo 3 to CoCo 1") << 115200 << 38400;
        QTest::newRow("CoCo 1 to CoCo 2") << 38400 << 57600;
        QTest::newRow("CoCo 2 to CoCo 3") << 57600 << 115200;
    }
    void baudChangeOnOpenPort()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QVERIFY(makePort());
        port->setBaud(from);
        QCOMPARE(test::openFailure(*port), QString());
        // The new rate must reach the line at once, without closing and opening the port.
        QVERIFY(!port->setBaud(to));
        const termios line = pty->slaveSettings();
        QCOMPARE(cfgetospeed(&line), speedConstant(to));
        QCOMPARE(line.c_cflag & CSIZE, tcflag_t(CS8));
        QVERIFY(port->isOpen());
        QCOMPARE(port->Baud(), to);
    }

    void refusedBaudStaysStored()
    {
        QVERIFY(makePort());
        QCOMPARE(test::openFailure(*port), QString());
        // After a refusal the two rates differ: Baud() reports the requested 0, while the line
        // keeps running at the former 115200 and the port stays open.
        const std::optional<PortError> error = port->setBaud(0);
        QVERIFY(error);
        QCOMPARE(error->kind, "EUnsupported");
        QVERIFY(!error->message.isEmpty());
        QCOMPARE(port->Baud(), 0);
        QVERIFY(port->isOpen());
        const termios line = pty->slaveSettings();
        QCOMPARE(cfgetospeed(&line), speedConstant(115200));
    }

    void openFailures_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("device"); // a path, or "held" / "denied" for the test's pty
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text"); // empty: the kind-and-message form
        QTest::newRow("held by another port")
            << 1 << "held"
            << "EAlreadyOpen"
            << "This port is already in use by another application.";
        QTest::newRow("missing device") << 1 << "/nonexistent/halvex-tty"
                                        << "ENoDevice"
                                        << "";
        QTest::newRow("not a terminal") << 1 << "/dev/null"
                                        << "EUnsupported"
                                        << "";
        QTest::newRow("port 0") << 0 << ""
                                << "ENoDevice"
                                << "";
        QTest::newRow("port 13") << 13 << ""
                                 << "ENoDevice"
                                 << "";
        QTest::newRow("no permission") << 1 << "denied"
                                       << "EAccessDenied"
                                       << "";
    }
    void openFailures()
    {
        QFETCH(int, n);
        QFETCH(QString, device);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        // Permission bits do not stop root, so the open would succeed and the row could not show
        // its error.
        if (device == "denied" && ::geteuid() == 0)
            QSKIP("root opens any device");
        Pty line;
        QVERIFY(line.ok());
        PortMap map;
        // Only number 1 is redirected. The rows for ports 0 and 13 ask for a number without an
        // override, so their device column plays no part.
        map.setOverride(1, device == "held" || device == "denied" ? line.slavePath() : device);
        ComPort holder(map);
        // The holder is opened in the "held" row alone; in the others it stays closed and does not
        // disturb the port under test.
        holder.setComNumber(1);
        if (device == "held")
            QCOMPARE(test::openFailure(holder), QString());
        // Taking away all permission bits makes the open fail even for the owner of the device.
        if (device == "denied")
            QCOMPARE(::chmod(line.slavePath().toLocal8Bit().constData(), 0), 0);

        ComPort port(map);
        port.setComNumber(n);
        const std::optional<PortError> error = port.open();
        QVERIFY(error);
        QVERIFY(!port.isOpen());
        QCOMPARE(error->kind, kind);
        QVERIFY(!error->message.isEmpty());
        // An empty text column stands for the general form, the kind followed by the message, as
        // in "ENoDevice error raised, with message : ...". A port in use has a fixed sentence of
        // its own instead.
        QCOMPARE(error->messageText(),
                 text.isEmpty() ? kind + " error raised, with message : " + error->message : text);
        // A failed open leaves the chosen number alone.
        QCOMPARE(port.ComNumber(), n);
        if (kind == "EAccessDenied") // what the user can do about it
            QVERIFY(error->message.endsWith(
                line.slavePath() + "; on Debian, join the group dialout (sudo adduser $USER "
                                   "dialout) and log in again."));
    }

    void releasedPortOpens()
    {
        QVERIFY(makePort());
        // Sharing the map makes number 1 lead both ports to the same pty; without it they would
        // not compete for one device.
        auto holder = std::make_unique<ComPort>(port->portMap());
        holder->setComNumber(1);
        QCOMPARE(test::openFailure(*holder), QString());
        QCOMPARE(test::openFailure(*port), "This port is already in use by another application.");
        holder.reset(); // freeing the component closes its port
        // The same object that was refused before can try again, with no reset in between.
        QCOMPARE(test::openFailure(*port), QString());
        QVERIFY(port->isOpen());
    }

    void bytesBothWays_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces"); // written one after another
        QTest::addColumn<QString>("write");            // how the handler replies
        using L = QList<QByteArray>;
        QTest::newRow("one byte") << L{"I"} << "byte";
        // The zero bytes are built by length: a "\0" literal would be read as a C string and give
        // an empty array.
        QTest::newRow("request in five pieces")
            << L{"R", QByteArray(1, '\0'), QByteArray(1, '\0'), "\x12", "\x34"} << "byte";
        QTest::newRow("every byte value") << L{allByteValues()} << "block";
        QTest::newRow("sector write") << L{"W" + pattern(262)} << "string";
        QTest::newRow("long burst") << L{pattern(20000)} << "block";
    }
    void bytesBothWays()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QString, write);
        QVERIFY(makePort());
        QByteArray received;
        QList<int> counts;
        // The handler takes exactly the announced bytes and answers with their inverse through one
        // of the three write calls, so each way of writing is covered by some row.
        port->setTriggerAvail([&](BytePort& p, uint16_t count) {
            counts << count;
            QByteArray got;
            for (int i = 0; i < count; ++i)
                got.append(char(p.readByte()));
            received += got;
            const QByteArray reply = inverted(got);
            if (write == "byte") {
                for (char c : reply)
                    p.writeByte(uint8_t(c));
            } else if (write == "block") {
                p.writeBlock(reinterpret_cast<const uint8_t*>(reply.constData()), reply.size());
            } else {
                p.writeString(reply);
            }
        });
        QCOMPARE(test::openFailure(*port), QString());

        QByteArray sent;
        QByteArray replies;
        for (const QByteArray& piece : pieces) {
            sent += piece;
            QVERIFY(pty->writeAll(piece));
            // Waits for the whole answer before the next piece goes out, which keeps pieces from
            // merging. The sizes are running totals: after the third one-byte piece, three reply
            // bytes must have come.
            QVERIFY(pty->pump(replies, [&] { return replies.size() >= sent.size(); }));
        }
        QCOMPARE(received, sent);
        QCOMPARE(replies, inverted(sent));
        // Each piece came on its own, in as many notifications as the port chose.
        QVERIFY(counts.size() >= pieces.size());
        for (int count : counts)
            QVERIFY2(count >= 1 && count <= ComPort::kReceiveQueueSize,
                     qPrintable(QString::number(count)));
    }

    void unreadBytesStayQueued()
    {
        QVERIFY(makePort());
        // The handler runs on the link thread; this one reads what it kept under the lock.
        std::mutex mutex;
        // While this is set the handler only records the count and leaves the bytes in the queue.
        // It is shared with the link thread, so it changes under the lock.
        bool hold = true;
        QByteArray received;
        QList<int> counts;
        port->setTriggerAvail([&](BytePort& p, uint16_t count) {
            std::lock_guard lock(mutex);
            counts << count;
            for (int i = 0; i < count && !hold; ++i)
                received.append(char(p.readByte()));
        });
        // Returns a copy, so the checks work on a fixed list while the handler may add to the real
        // one.
        const auto notified = [&] {
            std::lock_guard lock(mutex);
            return counts;
        };
        QCOMPARE(test::openFailure(*port), QString());

        // Exactly a full queue: once it is notified, every byte of the burst has come.
        constexpr int kQueue = ComPort::kReceiveQueueSize;
        const QByteArray burst = pattern(kQueue);
        QVERIFY(pty->writeAll(burst));
        // The count covers all bytes waiting, not just the new ones, so it grows until it equals
        // the queue size however the burst was split.
        QTRY_VERIFY(!notified().isEmpty() && notified().last() == kQueue);
        // Unread bytes raise no further notification until new ones arrive.
        const qsizetype held = notified().size();
        QTest::qWait(50);
        QCOMPARE(notified().size(), held);

        {
            std::lock_guard lock(mutex);
            hold = false;
        }
        QVERIFY(pty->writeAll("Z"));
        const auto taken = [&] {
            std::lock_guard lock(mutex);
            return received;
        };
        QTRY_COMPARE(taken().size(), burst.size() + 1);
        QCOMPARE(taken(), burst + "Z");
        // The queue was still full when "Z" was sent, so the first new notification hands over the
        // old bytes and "Z" follows alone once there is room. Skipping the first held entries
        // leaves out the notifications from the holding phase.
        QCOMPARE(notified().mid(held), (QList<int>{kQueue, 1}));
    }

    void handlerErrorsAreCaught_data()
    {
        QTest::addColumn<bool>("closeFirst");
        QTest::addColumn<QString>("error");
        QTest::newRow("write after close")
            << true << "Cannot write to the serial port: it is not open";
        QTest::newRow("read past the notification") << false << "Read past the received bytes";
    }
    void handlerErrorsAreCaught()
    {
        QFETCH(bool, closeFirst);
        QFETCH(QString, error);
        QVERIFY(makePort());
        QSignalSpy errors(port.get(), &ComPort::handlerError);
        QByteArray received;
        // Only the first notification goes wrong. The flag is cleared before the bad call, because
        // that call does not return normally and nothing after it in the handler would run.
        bool misbehave = true;
        port->setTriggerAvail([&](BytePort& p, uint16_t count) {
            if (!misbehave) {
                for (int i = 0; i < count; ++i)
                    received.append(char(p.readByte()));
                return;
            }
            misbehave = false;
            // The write on the closed port must end the handler, so the reading loop below serves
            // the other row only.
            if (closeFirst) {
                port->close();
                p.writeByte(0);
            }
            // One read more than announced: with a count of 3 the fourth read is the error.
            for (int i = 0; i <= count; ++i)
                p.readByte();
        });
        QCOMPARE(test::openFailure(*port), QString());
        QVERIFY(pty->writeAll("abc"));
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), error);
        // An error in the handler does not close the port by itself; it is closed only where the
        // handler did so.
        QCOMPARE(port->isOpen(), !closeFirst);
        if (!closeFirst) {
            // What the failed handler read is gone; the next bytes arrive alone.
            QVERIFY(pty->writeAll("d"));
            QTRY_COMPARE(received, "d");
        }
    }

    void hangUpClosesThePort()
    {
        QVERIFY(makePort());
        QSignalSpy failed(port.get(), &ComPort::failed);
        QCOMPARE(test::openFailure(*port), QString());
        // Closing the master end is how a pseudo-terminal loses its line; the port notices on its
        // own, without a call from the test.
        pty->closeMaster();
        QTRY_COMPARE(failed.count(), 1);
        QVERIFY(!port->isOpen());
        // The signal's argument arrives wrapped in a QVariant and is unpacked to reach the kind
        // and message.
        const auto error = failed.at(0).at(0).value<PortError>();
        QCOMPARE(error.kind, "EHangUp");
        QCOMPARE(error.message,
                 "The device " + pty->slavePath() +
                     " was disconnected; a pseudo-terminal is not reopened by itself: pick its "
                     "port again.");
        QTest::qWait(50);
        // The loss is reported once, with no repeats while the port stays closed, and the number
        // is kept.
        QCOMPARE(failed.count(), 1);
        QCOMPARE(port->ComNumber(), 1);
    }
};

QTEST_GUILESS_MAIN(TestComPort)
#include "tst_comport.moc"
