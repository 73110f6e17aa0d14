// Who may use the API: the key in Authorization, this server's own origin, and what a
// wrong key costs.
#include "control/ApiAuth.h"

#include <QtTest>

using halvex::ApiAuth;
using halvex::HttpRequest;

class TestApiAuth final : public QObject {
    Q_OBJECT
private slots:
    void authorises_data();
    void authorises();
    void origin_data();
    void origin();
    void delaysGrowPerAddress();
    void manyAddressesDoNotReset();
    void manyAddressesSlowEachOther();
};

void TestApiAuth::authorises_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("ok");
    const QByteArray key = "0123456789abcdef0123456789abcdef";
    QTest::newRow("the key") << "Bearer " + key << true;
    QTest::newRow("its first 8 digits") << "Bearer " + key.left(8) << false;
    QTest::newRow("all but the last digit") << "Bearer " + key.chopped(1) << false;
    QTest::newRow("the key and more") << "Bearer " + key + "0" << false;
    QTest::newRow("another key") << QByteArray("Bearer 0123456789abcdef0123456789abcdee") << false;
    QTest::newRow("no scheme") << key << false;
    QTest::newRow("another scheme") << "Basic " + key << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("scheme only") << QByteArray("Bearer ") << false;
}

void TestApiAuth::authorises()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, ok);
    ApiAuth auth;
    QVERIFY(!auth.authorises(header.toStdString())); // no key yet: nothing passes
    auth.setKey("0123456789abcdef0123456789abcdef");
    QCOMPARE(auth.authorises(header.toStdString()), ok);
}

void TestApiAuth::origin_data()
{
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<bool>("foreign");
    QTest::newRow("none (not a browser, or a same-origin read)") << QByteArray() << false;
    QTest::newRow("this server") << QByteArray("http://127.0.0.1:6809") << false;
    QTest::newRow("another port") << QByteArray("http://127.0.0.1:8080") << true;
    QTest::newRow("another host") << QByteArray("http://evil.example") << true;
    QTest::newRow("https of this host") << QByteArray("https://127.0.0.1:6809") << true;
    QTest::newRow("null") << QByteArray("null") << true;
}

void TestApiAuth::origin()
{
    QFETCH(QByteArray, origin);
    QFETCH(bool, foreign);
    HttpRequest request;
    request.headers = {{"Host", "127.0.0.1:6809"}};
    if (!origin.isEmpty())
        request.headers.emplace_back("origin", origin.toStdString());
    QCOMPARE(ApiAuth::foreignOrigin(request), foreign);
}

void TestApiAuth::delaysGrowPerAddress()
{
    ApiAuth auth;
    const auto now = ApiAuth::Clock::now();
    for (int i = 0; i < ApiAuth::kFreeFailures; ++i)
        QCOMPARE(auth.failureDelayMs("10.0.0.1", now), 0);
    QCOMPARE(auth.failureDelayMs("10.0.0.1", now), ApiAuth::kStepMs);
    QCOMPARE(auth.failureDelayMs("10.0.0.1", now), 2 * ApiAuth::kStepMs);
    QCOMPARE(auth.failureDelayMs("10.0.0.2", now), 0); // another address pays its own way
    for (int i = 0; i < 100; ++i)
        auth.failureDelayMs("10.0.0.1", now);
    QCOMPARE(auth.failureDelayMs("10.0.0.1", now), ApiAuth::kMaxDelayMs);
    // Forgotten after a quiet while.
    QCOMPARE(auth.failureDelayMs("10.0.0.1", now + std::chrono::minutes(11)), 0);
}

// Failures from more addresses than the table holds do not empty it: the attacker's own
// address keeps its count.
void TestApiAuth::manyAddressesDoNotReset()
{
    ApiAuth auth;
    auto now = ApiAuth::Clock::now();
    for (int i = 0; i < 20; ++i)
        auth.failureDelayMs("10.0.0.1", now);
    for (size_t i = 0; i < ApiAuth::kMaxAddresses + 10; ++i) {
        // The attacker keeps failing now and then; the crowd is quieter than it.
        now += std::chrono::milliseconds(1);
        auth.failureDelayMs("192.168." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                            now);
        if (i % 1000 == 0)
            auth.failureDelayMs("10.0.0.1", now);
    }
    QVERIFY(auth.failures("10.0.0.1") > 20);
}

// Wrong keys from many addresses slow every one of them, each new address included.
void TestApiAuth::manyAddressesSlowEachOther()
{
    ApiAuth auth;
    const auto now = ApiAuth::Clock::now();
    for (int i = 0; i < ApiAuth::kGlobalFree; ++i)
        QCOMPARE(auth.failureDelayMs("10.1.0." + std::to_string(i), now), 0);
    QVERIFY(auth.failureDelayMs("10.2.0.1", now) > 0);
    for (int i = 0; i < 1000; ++i)
        auth.failureDelayMs("10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256), now);
    QCOMPARE(auth.failureDelayMs("10.4.0.1", now), ApiAuth::kMaxDelayMs);
}

QTEST_GUILESS_MAIN(TestApiAuth)
#include "tst_apiauth.moc"
