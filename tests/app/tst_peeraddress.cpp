// The peer test that every accepted connection passes before any handshake: loopback only,
// judged on the numeric address, with look-alikes and other families refused.
#include "PeerAddress.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

// Each slot hands PeerAddress::isAllowed a hand-built socket address, as accept would deliver one,
// and checks only the yes-or-no answer.
class TestPeerAddress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void isAllowed_data();
    void isAllowed();
    void otherFamiliesAndNothing();
};

void TestPeerAddress::isAllowed_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("allowed");

    QTest::addRow("IPv4 loopback") << "127.0.0.1" << true;
    QTest::addRow("IPv6 loopback") << "::1" << true;
    QTest::addRow("IPv4-mapped loopback") << "::ffff:127.0.0.1" << true;
    QTest::addRow("other address in 127/8") << "127.0.0.2" << false;
    QTest::addRow("127.1.0.1") << "127.1.0.1" << false;
    QTest::addRow("IPv4-mapped 127.0.0.2") << "::ffff:127.0.0.2" << false;
    // The IPv4-compatible form carries the same four loopback bytes but has no ffff prefix, so
    // only the mapped form counts as loopback.
    QTest::addRow("IPv4-compatible loopback") << "::127.0.0.1" << false;
    QTest::addRow("IPv4 any") << "0.0.0.0" << false;
    QTest::addRow("IPv6 any") << "::" << false;
    QTest::addRow("::2") << "::2" << false;
    QTest::addRow("private network") << "10.0.0.1" << false;
    QTest::addRow("IPv4-mapped private network") << "::ffff:10.0.0.1" << false;
    QTest::addRow("link-local") << "fe80::1" << false;
    // These are the loopback bytes in reverse order, so this row fails if the address is compared
    // in host order instead of network order.
    QTest::addRow("byte-swapped loopback") << "1.0.0.127" << false;
}

void TestPeerAddress::isAllowed()
{
    QFETCH(QString, address);
    QFETCH(bool, allowed);

    const QByteArray text = address.toLatin1();
    sockaddr_storage storage;
    // Zeroing first leaves the port and every byte past the family's own struct at zero, so only
    // the family and address vary between rows.
    std::memset(&storage, 0, sizeof(storage));
    if (address.contains(QLatin1Char(':'))) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        // A row whose text does not parse fails here, rather than silently testing an all-zero
        // address.
        QCOMPARE(inet_pton(AF_INET6, text.constData(), &in6->sin6_addr), 1);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        QCOMPARE(inet_pton(AF_INET, text.constData(), &in4->sin_addr), 1);
    }
    QCOMPARE(PeerAddress::isAllowed(reinterpret_cast<const sockaddr *>(&storage)), allowed);
}

void TestPeerAddress::otherFamiliesAndNothing()
{
    sockaddr_un local;
    std::memset(&local, 0, sizeof(local));
    local.sun_family = AF_UNIX;
    // A Unix-domain address and a null pointer must both be refused, and the null pointer must not
    // crash.
    QVERIFY(!PeerAddress::isAllowed(reinterpret_cast<const sockaddr *>(&local)));
    QVERIFY(!PeerAddress::isAllowed(nullptr));
}

QTEST_APPLESS_MAIN(TestPeerAddress)
#include "tst_peeraddress.moc"
