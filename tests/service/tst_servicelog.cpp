// The service's system log, read back from a receiver bound at /dev/log: identifier, process id,
// facility daemon, priority per type, one entry per line, literal percent signs, one identifier
// under concurrent first use, and nothing from the foreground run.
#include "RecorderFixture.h"
#include "SyslogReceiver.h"

#include <QCoreApplication>
#include <QtTest>

#include <syslog.h>

namespace {

// Same encoded name as the program's service, so the identifier is "kestrune"; the test holds
// the ports lock and the machine's "program" lock, under which no other test runs the program's
// service.
const QString ServiceName = QStringLiteral("KesTrune");
const QString SocketName = QStringLiteral("kestrune");

int daemonPriority(int level)
{
    return LOG_DAEMON | level;
}

} // namespace

class TestServiceLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void entries_data();
    void entries();
    void concurrentFirstUse();
    void onlyTheServiceProcessLogs_data();
    void onlyTheServiceProcessLogs();

private:
    QByteArray startAndCommand(RecorderFixture &fixture, int code);

    std::unique_ptr<ServiceTest::MachineLock> m_programLock;
    std::unique_ptr<ServiceTest::MachineLock> m_syslogLock;
    std::unique_ptr<SyslogReceiver> m_receiver;
};

void TestServiceLog::initTestCase()
{
    // /dev/log and the "kestrune" control socket exist once per machine.
    m_programLock.reset(new ServiceTest::MachineLock(QStringLiteral("program")));
    m_syslogLock.reset(new ServiceTest::MachineLock(QStringLiteral("syslog")));
    QVERIFY2(m_programLock->acquired() && m_syslogLock->acquired(),
             "another test run holds /dev/log or the program's socket too long");
    m_receiver.reset(new SyslogReceiver);
    if (!m_receiver->bind())
        QSKIP("cannot bind a test receiver at /dev/log here (needs root)");
}

void TestServiceLog::cleanupTestCase()
{
    m_receiver.reset();
    m_syslogLock.reset();
    m_programLock.reset();
}

// Starts the recorder service detached, clears the receiver and has the service run the command
// code; returns the tag its entries must carry ("kestrune[<pid>]"), empty when that failed. The
// service logs before it replies, so its entries are queued at the receiver once "true" is read.
QByteArray TestServiceLog::startAndCommand(RecorderFixture &fixture, int code)
{
    if (!fixture.startDetached())
        return QByteArray();
    const QByteArray tag = "kestrune[" + QByteArray::number(fixture.servicePid()) + "]";
    m_receiver->clear();
    ServiceTest::ControlClient client;
    if (!client.connectTo(fixture.socketPath()))
        return QByteArray();
    client.send("num:" + QByteArray::number(code) + "\r\n");
    return client.read(4) == "true" ? tag : QByteArray();
}

void TestServiceLog::entries_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QList<int>>("priorities");
    QTest::addColumn<QList<QByteArray>>("messages");

    QTest::addRow("Success is info") << 1000 << QList<int> { LOG_INFO }
                                     << QList<QByteArray> { "message of type 0" };
    QTest::addRow("Error is err") << 1001 << QList<int> { LOG_ERR }
                                  << QList<QByteArray> { "message of type 1" };
    QTest::addRow("Warning is warning") << 1002 << QList<int> { LOG_WARNING }
                                        << QList<QByteArray> { "message of type 2" };
    QTest::addRow("unknown type is info") << 1003 << QList<int> { LOG_INFO }
                                          << QList<QByteArray> { "message of type 3" };
    QTest::addRow("one entry per line, empty ones kept")
        << 1010 << QList<int> { LOG_INFO, LOG_INFO, LOG_INFO, LOG_INFO }
        << QList<QByteArray> { "first", "", "third", "" };
    QTest::addRow("percent signs literal") << 1011 << QList<int> { LOG_WARNING }
                                           << QList<QByteArray> { "literal %s %d %n 100%" };
}

void TestServiceLog::entries()
{
    QFETCH(int, code);
    QFETCH(QList<int>, priorities);
    QFETCH(QList<QByteArray>, messages);

    RecorderFixture fixture(ServiceName, SocketName);
    const QByteArray tag = startAndCommand(fixture, code);
    QVERIFY(!tag.isEmpty());

    const QList<SyslogReceiver::Entry> all = m_receiver->take("kestrune");
    QCOMPARE(all.size(), messages.size());
    for (int i = 0; i < all.size(); ++i) {
        QCOMPARE(all[i].tag, tag);
        QCOMPARE(all[i].priority, daemonPriority(priorities[i]));
        QCOMPARE(all[i].message, messages[i]);
    }
}

void TestServiceLog::concurrentFirstUse()
{
    // Two threads make the process's first log calls at once, 500 each.
    RecorderFixture fixture(ServiceName, SocketName);
    const QByteArray tag = startAndCommand(fixture, 1012);
    QVERIFY(!tag.isEmpty());
    QVERIFY(fixture.record().waitFor(QStringLiteral("logged")));

    const QList<SyslogReceiver::Entry> all = m_receiver->take(QByteArray());
    int ours = 0;
    for (const SyslogReceiver::Entry &entry : all) {
        if (!entry.message.startsWith("thread "))
            continue;
        ++ours;
        QCOMPARE(entry.tag, tag);
        QCOMPARE(entry.priority, daemonPriority(LOG_INFO));
    }
    QCOMPARE(ours, 1000);
}

void TestServiceLog::onlyTheServiceProcessLogs_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("serviceRun");
    QTest::addColumn<int>("entries");

    QTest::addRow("foreground run writes nothing") << QStringList { "-e" } << false << 0;
    QTest::addRow("service run writes") << QStringList() << true << 1;
}

void TestServiceLog::onlyTheServiceProcessLogs()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, serviceRun);
    QFETCH(int, entries);

    RecorderFixture fixture(ServiceName, SocketName);
    if (serviceRun)
        fixture.environment().insert(QStringLiteral("QTSERVICE_RUN"), QStringLiteral("1"));
    fixture.environment().insert(QStringLiteral("KESTRUNE_TEST_LOG_ON_START"), QStringLiteral("logged at start"));
    fixture.environment().insert(QStringLiteral("KESTRUNE_TEST_QUIT"), QStringLiteral("0"));
    m_receiver->clear();
    // The program has ended, so whatever it logged is queued at the receiver.
    QCOMPARE(fixture.run(arguments).exitCode, 0);
    int found = 0;
    for (const SyslogReceiver::Entry &entry : m_receiver->take(QByteArray()))
        found += entry.message == "logged at start" ? 1 : 0;
    QCOMPARE(found, entries);
}

QTEST_GUILESS_MAIN(TestServiceLog)
#include "tst_servicelog.moc"
