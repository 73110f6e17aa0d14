/*
 * Checks which ports a user is offered, with pseudo-terminals in place of hardware. The probe test
 * opens one mapped device through a ComPort and looks at the answer and at the state left behind.
 * The list tests compare FillPortList with a complete expected list, or just with its last entry.
 * They build on the Ports fixture, which has to outlive the call because a pty's path is good only
 * while the pty exists.
 */
#include "PortTesting.h"
#include "Pty.h"

#include "link/ComPort.h"
#include "link/PortList.h"
#include "platform/NativePath.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>
#include <unistd.h>

using namespace halvex;
using halvex::test::Pty;

namespace {

QString missingPath(int n)
{
    return QStringLiteral("/nonexistent/halvex-tty%1").arg(n);
}

// Ports 1..12 all point somewhere under the test's control: a pty where asked, a
// path that does not exist everywhere else (the host's own serial ports stay out).
struct Ports {
    // Members are destroyed in reverse order, so the holding ports go before the ptys they have
    // open.
    PortMap map;
    std::map<int, std::unique_ptr<Pty>> ptys;
    std::vector<std::unique_ptr<ComPort>> holders;

    explicit Ports(const QList<int>& present, const QList<int>& held = {})
    {
        for (int n = 1; n <= PortMap::kMaxPort; ++n)
            map.setOverride(n, missingPath(n));
        // This pass must follow the one above, as it replaces the missing paths. A number in both
        // lists would get a second pty in place of its first.
        for (int n : present + held) {
            ptys[n] = std::make_unique<Pty>();
            map.setOverride(n, ptys[n]->slavePath());
        }
        for (int n : held) {
            holders.push_back(std::make_unique<ComPort>(map));
            holders.back()->setComNumber(n);
            // The outcome is not looked at here; ready() finds a failed open through isOpen().
            holders.back()->open();
        }
    }

    // A constructor cannot end a test with QVERIFY, so the tests ask here before they use the
    // devices. With no ports both ranges are empty and the answer is true.
    bool ready() const
    {
        const auto ptyOk = [](const auto& p) { return p.second->ok(); };
        const auto holding = [](const auto& h) { return h->isOpen(); };
        return std::all_of(ptys.begin(), ptys.end(), ptyOk) &&
               std::all_of(holders.begin(), holders.end(), holding);
    }
};

} // namespace

// Which ports are offered: probing by opening the mapped device.
class TestPortList : public QObject {
    Q_OBJECT
private slots:
    void probe_data()
    {
        QTest::addColumn<int>("n");
        // "pty", "held" (another ComPort has it), "latin1" (a link named in bytes that are
        // not UTF-8) or a path
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("present");
        QTest::newRow("free pty") << 3 << "pty" << true;
        QTest::newRow("link with a Latin-1 name to a pty") << 3 << "latin1" << true;
        QTest::newRow("pty held by another port") << 3 << "held" << true;
        QTest::newRow("missing device") << 3 << missingPath(3) << false;
        // This device opens, so being able to open a path is not enough to count as a port.
        QTest::newRow("not a terminal") << 3 << "/dev/null" << false;
        QTest::newRow("port 0") << 0 << "pty" << false;
        QTest::newRow("port 13") << 13 << "pty" << false;
    }
    void probe()
    {
        QFETCH(int, n);
        QFETCH(QString, device);
        QFETCH(bool, present);
        Pty pty;
        QVERIFY(pty.ok());
        PortMap map;
        // Port numbers 0 and 13 are outside the map, so the answer there is false although a
        // working pty was offered.
        map.setOverride(n, device == "pty" || device == "held" ? pty.slavePath() : device);
        QTemporaryDir dir;
        if (device == "latin1") {
            // A lone byte E9 is not valid UTF-8, so the link is made from raw bytes. The QString
            // from pathFromNative must lead back to the same bytes, or the open would miss the
            // link.
            const QByteArray link = QFile::encodeName(dir.path()) + "/tty\xE9";
            QVERIFY(::symlink(QFile::encodeName(pty.slavePath()).constData(), link.constData()) ==
                    0);
            map.setOverride(n, pathFromNative(link));
        }
        ComPort holder(map);
        if (device == "held") {
            holder.setComNumber(n);
            // An empty failure text means the port opened. The holder keeps the device during the
            // probe, and a port in use still counts as present.
            QCOMPARE(test::openFailure(holder), QString());
        }

        ComPort port(map);
        QCOMPARE(port.ProbePort(n), present);
        QVERIFY(!port.isOpen());
        if (device == "pty" && present) {
            // The probe let go of the device: it opens at once.
            port.setComNumber(n);
            QCOMPARE(test::openFailure(port), QString());
        }
    }

    void fill_data()
    {
        QTest::addColumn<QList<int>>("present");
        QTest::addColumn<QList<int>>("held");
        QTest::addColumn<QList<int>>("listed");
        using L = QList<int>;
        QTest::newRow("no ports") << L{} << L{} << L{};
        // Asked for as 3, 1 and expected as 1, 3: the list follows the port numbers, not the order
        // in which devices appeared.
        QTest::newRow("ports 1 and 3") << L{3, 1} << L{} << L{1, 3};
        QTest::newRow("held port listed") << L{2} << L{12} << L{2, 12};
        QTest::newRow("all twelve") << L{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12} << L{}
                                    << L{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    }
    void fill()
    {
        QFETCH(QList<int>, present);
        QFETCH(QList<int>, held);
        QFETCH(QList<int>, listed);
        Ports ports(present, held);
        QVERIFY(ports.ready());
        ComPort port(ports.map);

        // The whole list is compared, so an extra or misplaced entry fails too.
        QList<PortEntry> expected{{"No Device", 0, ""}};
        for (int n : listed)
            expected.append({QStringLiteral("COM%1").arg(n), n, ports.ptys.at(n)->slavePath()});
        expected.append({"TCP 65504", 100, "127.0.0.1:65504"});
        QCOMPARE(FillPortList(port), expected);
    }

    // The emulator link's entry, always last: its text from the address's port number.
    void tcpEntry_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("text");
        QTest::newRow("default") << ""
                                 << "TCP 65504";
        QTest::newRow("loopback") << "127.0.0.1:6809"
                                  << "TCP 6809";
        QTest::newRow("all addresses") << "0.0.0.0:65504"
                                       << "TCP 65504";
        QTest::newRow("IPv6") << "[::1]:1234"
                              << "TCP 1234";
        QTest::newRow("host name") << "localhost:65535"
                                   << "TCP 65535";
        QTest::newRow("no port") << "127.0.0.1"
                                 << "TCP";
        // The port number must lie in 1 to 65535; outside it the entry stays, with the bare text.
        QTest::newRow("port 0") << "127.0.0.1:0"
                                << "TCP";
        QTest::newRow("port too big") << "127.0.0.1:65536"
                                      << "TCP";
        QTest::newRow("IPv6 without brackets") << "::1:1234"
                                               << "TCP";
    }
    void tcpEntry()
    {
        QFETCH(QString, address);
        QFETCH(QString, text);
        Ports ports({});
        ports.map.setTcpAddress(address);
        ComPort port(ports.map);
        const PortEntry entry = FillPortList(port).constLast();
        // The tooltip repeats the address as given, even when no port number could be read from
        // it; just the empty one is replaced by the default.
        const QString tooltip = address.isEmpty() ? "127.0.0.1:65504" : address;
        QCOMPARE(entry, (PortEntry{text, 100, tooltip}));
    }
};

QTEST_GUILESS_MAIN(TestPortList)
#include "tst_portlist.moc"
