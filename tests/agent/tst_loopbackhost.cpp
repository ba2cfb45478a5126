// Tests of LoopbackHost: the Host headers that name this machine, and look-alikes that do not.
#include "LoopbackHost.h"

#include <QtTest>

class LoopbackHostTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hosts_data();
    void hosts();
};

void LoopbackHostTest::hosts_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("allowed");

    QTest::addRow("127.0.0.1") << QByteArray("127.0.0.1") << true;
    QTest::addRow("127.0.0.1 with port") << QByteArray("127.0.0.1:8142") << true;
    QTest::addRow("localhost") << QByteArray("localhost") << true;
    QTest::addRow("localhost with port") << QByteArray("localhost:8143") << true;
    QTest::addRow("upper case") << QByteArray("LocalHost:80") << true;
    QTest::addRow("IPv6 loopback") << QByteArray("[::1]") << true;
    QTest::addRow("IPv6 loopback with port") << QByteArray("[::1]:8142") << true;

    // Refused: other names, names that merely begin with a loopback name, other 127 addresses,
    // IPv6 without brackets, empty host or port, a port with letters, two hosts in one header, and
    // a trailing dot.
    QTest::addRow("another site") << QByteArray("attacker.example") << false;
    QTest::addRow("another site with port") << QByteArray("attacker.example:8142") << false;
    QTest::addRow("loopback as a subdomain") << QByteArray("127.0.0.1.example.com") << false;
    QTest::addRow("localhost as a prefix") << QByteArray("localhost.example.com") << false;
    QTest::addRow("another loopback address") << QByteArray("127.0.0.2") << false;
    QTest::addRow("IPv6 without brackets") << QByteArray("::1") << false;
    QTest::addRow("empty") << QByteArray("") << false;
    QTest::addRow("empty port") << QByteArray("localhost:") << false;
    QTest::addRow("port with letters") << QByteArray("localhost:80a") << false;
    QTest::addRow("two hosts") << QByteArray("127.0.0.1,attacker.example") << false;
    QTest::addRow("trailing dot") << QByteArray("localhost.") << false;
}

void LoopbackHostTest::hosts()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, allowed);
    // The header value is passed as a std::string.
    QCOMPARE(LoopbackHost::isAllowed(host.toStdString()), allowed);
}

QTEST_APPLESS_MAIN(LoopbackHostTest)
#include "tst_loopbackhost.moc"
