// The control socket between users: as root the test creates an unprivileged user, and neither
// side can see or control the other's service, even when the socket file is reachable.
#include "RecorderFixture.h"
#include "ThrowawayUser.h"

#include <QCoreApplication>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Named after this test process, so runs from other build folders never meet.
const QString ServiceName = ServiceTest::uniqueName(QStringLiteral("Users Test"));
const QString SocketName = ServiceTest::uniqueName(QStringLiteral("userstest")).remove(QLatin1Char(' '));

} // namespace

class TestServiceUsers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void otherUserFindsNoService();
    void strangerToRootServiceGetsNoReply_data();
    void strangerToRootServiceGetsNoReply();
    void rootToUserServiceGetsNoReply();

private:
    std::unique_ptr<ThrowawayUser> m_user;
};

void TestServiceUsers::initTestCase()
{
    m_user.reset(new ThrowawayUser);
    const QString reason = m_user->create(RecorderFixture::program());
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
}

void TestServiceUsers::cleanupTestCase()
{
    if (m_user && !m_user->name().isEmpty())
        QFile::remove(QStringLiteral("/var/tmp/%1.%2").arg(SocketName, m_user->name()));
    m_user.reset();
}

void TestServiceUsers::otherUserFindsNoService()
{
    RecorderFixture fixture(ServiceName, SocketName);
    QVERIFY(fixture.startDetached());
    const auto run = [&](const QString &option) {
        return m_user->run({ m_user->program(), option }, fixture.environment());
    };
    QVERIFY(run(QStringLiteral("-v")).out.endsWith("is not installed and not running\n\n"));
    const ServiceTest::Result stop = run(QStringLiteral("-t"));
    QCOMPARE(stop.exitCode, 0);
    QVERIFY2(stop.err.contains("The service could not be stopped."), stop.err.constData());
    QCOMPARE(run(QStringLiteral("-p")).exitCode, 0);

    QVERIFY(ServiceTest::processAlive(fixture.servicePid()));
    QVERIFY(fixture.record().entries(QStringLiteral("stop")).isEmpty());
    QVERIFY(fixture.record().entries(QStringLiteral("pause")).isEmpty());
}

void TestServiceUsers::strangerToRootServiceGetsNoReply_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addRow("alive") << QByteArray("alive\r\n");
    QTest::addRow("terminate") << QByteArray("terminate\r\n");
    QTest::addRow("pause") << QByteArray("pause\r\n");
}

void TestServiceUsers::strangerToRootServiceGetsNoReply()
{
    QFETCH(QByteArray, request);

    RecorderFixture fixture(ServiceName, SocketName);
    QVERIFY(fixture.startDetached());
    // Make the socket file reachable for everyone: only the peer check stands in the way now.
    QCOMPARE(::chmod(fixture.socketPath().toLatin1().constData(), 0777), 0);

    const QString client = QStringLiteral(
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "s.settimeout(20)\n"
        "s.connect(sys.argv[1])\n"
        "try:\n"
        "    s.sendall(sys.argv[2].encode().decode('unicode_escape').encode())\n"
        "except OSError:\n"
        "    pass\n"
        "try:\n"
        "    print('reply:' + repr(s.recv(100)))\n"
        "except ConnectionResetError:\n"
        "    print('reply:reset')\n");
    const ServiceTest::Result result = m_user->run(
        { QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), client, fixture.socketPath(),
          QString::fromLatin1(request.replace("\r\n", "\\r\\n")) },
        fixture.environment());
    QCOMPARE(result.exitCode, 0);
    // Closed at once, without a single byte of reply.
    QVERIFY2(result.out == "reply:b''\n" || result.out == "reply:reset\n", result.out + result.err);

    // The owner is still served; the service handles connections in order, so once the owner's
    // reply is in, anything the stranger's request could have done would have been done.
    ServiceTest::ControlClient owner;
    QVERIFY(owner.connectTo(fixture.socketPath()));
    owner.send("alive\r\n");
    QCOMPARE(owner.read(4), QByteArray("true"));
    QVERIFY(ServiceTest::processAlive(fixture.servicePid()));
    QVERIFY(fixture.record().entries(QStringLiteral("stop")).isEmpty());
    QVERIFY(fixture.record().entries(QStringLiteral("pause")).isEmpty());
}

void TestServiceUsers::rootToUserServiceGetsNoReply()
{
    // Where the user's service can write its record; not under TMPDIR, which the user may not reach.
    QTemporaryDir folder(QStringLiteral("/tmp/kestrune-record-XXXXXX"));
    QVERIFY(::chmod(folder.path().toLocal8Bit().constData(), 0777) == 0);
    RecorderFixture fixture(ServiceName, SocketName);
    fixture.environment().insert(QStringLiteral("KESTRUNE_TEST_RECORD"), folder.filePath(QStringLiteral("record")));
    ServiceTest::Record record(folder.filePath(QStringLiteral("record")));
    const QString userSocket = QStringLiteral("/var/tmp/%1.%2").arg(SocketName, m_user->name());
    QFile::remove(userSocket);

    // The user runs its reachable copy of the recorder: the checkout may be root's alone.
    const ServiceTest::Result started = m_user->run({ m_user->program() }, fixture.environment());
    QCOMPARE(started.exitCode, 0);
    QVERIFY(record.waitFor(QStringLiteral("start")));
    const qint64 pid = record.entries(QStringLiteral("start")).first().value("pid").toInt();
    const auto killService = qScopeGuard([&] { record.killStarted(); QFile::remove(userSocket); });
    QVERIFY(ServiceTest::waitUntil([&] { return QFileInfo::exists(userSocket); }));

    // The superuser is another user too: its own path finds nothing ...
    QVERIFY(fixture.run({ QStringLiteral("-v") }).out.endsWith("and not running\n\n"));
    // ... and connecting to the user's socket directly gets the connection closed, no reply.
    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(userSocket));
    client.send("terminate\r\n");
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.read(0), QByteArray());
    QTest::qWait(200);
    QVERIFY(ServiceTest::processAlive(pid));
    QVERIFY(record.entries(QStringLiteral("stop")).isEmpty());
}

QTEST_GUILESS_MAIN(TestServiceUsers)
#include "tst_serviceusers.moc"
