// The framework inside the real program: kestrune started without options detaches, answers
// its control socket with the program's flags (pause and resume accepted), refuses a second
// start, and "-t" / "terminate" end it and remove the socket file.
#include "ServiceTestSupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>

// Each test starts the built program as a real service; cleanup kills whatever a failed test left
// running.
class TestServiceProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void controlProtocol();
    void secondStartRefused();
    void terminateOption();

private:
    bool startService();
    qint64 servicePidFrom(ServiceTest::ControlClient &client) const;

    // Held for the whole run, since the socket path below is shared by every run of this user.
    std::unique_ptr<ServiceTest::MachineLock> m_lock;
    QString m_program;
    QString m_socketPath;
    QProcessEnvironment m_environment;
    // Process id of the service the current test started, or 0; cleanup relies on it.
    qint64 m_pid = 0;
};

void TestServiceProgram::initTestCase()
{
    m_program = qEnvironmentVariable("KESTRUNE_BINARY");
    if (m_program.isEmpty() || !QFileInfo(m_program).isExecutable())
        QSKIP("KESTRUNE_BINARY does not name the built program");
    // The program's control socket exists once per user and machine.
    m_lock.reset(new ServiceTest::MachineLock(QStringLiteral("program")));
    QVERIFY2(m_lock->acquired(), "another test run holds the program's socket too long");
    // The path depends only on the login name, hence the machine lock and the probe below.
    m_socketPath = QStringLiteral("/var/tmp/kestrune.") + ServiceTest::loginName();
    m_environment = QProcessEnvironment::systemEnvironment();
    // Removed so a value from the test's own environment cannot change how the program starts.
    m_environment.remove(QStringLiteral("QTSERVICE_RUN"));
    // Without a platform set, the offscreen one lets the program start with no display.
    if (!m_environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    ServiceTest::ControlClient probe;
    // A successful connect means someone's service is live; the test skips instead of ending it.
    if (probe.connectTo(m_socketPath))
        QSKIP("a Kestrune service already runs for this user; not touching it");
}

void TestServiceProgram::cleanup()
{
    // Only a service left alive by a test is killed; a process killed with SIGKILL cannot remove
    // its own socket file, so it is removed here.
    if (ServiceTest::processAlive(m_pid)) {
        ::kill(pid_t(m_pid), SIGKILL);
        ServiceTest::waitUntil([&] { return !ServiceTest::processAlive(m_pid); }, 5000);
        QFile::remove(m_socketPath);
    }
    m_pid = 0;
}

// The service's process id, from the peer credentials of a connection to it.
qint64 TestServiceProgram::servicePidFrom(ServiceTest::ControlClient &client) const
{
    // SO_PEERCRED on a local socket reports the peer's process id; a failed call gives 0, which
    // startService treats as failure.
    struct ucred credentials;
    socklen_t size = sizeof(credentials);
    if (::getsockopt(int(client.socket().socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                     &credentials, &size) != 0)
        return 0;
    return credentials.pid;
}

bool TestServiceProgram::startService()
{
    // The launching process ends once the service is detached, but the service may not listen yet,
    // so connecting is retried.
    const ServiceTest::Result result = ServiceTest::run(m_program, {}, m_environment);
    if (result.exitCode != 0)
        return false;
    ServiceTest::ControlClient client;
    if (!ServiceTest::waitUntil([&] { return client.connectTo(m_socketPath); }))
        return false;
    m_pid = servicePidFrom(client);
    return m_pid > 0;
}

void TestServiceProgram::controlProtocol()
{
    QVERIFY(startService());
    struct stat info;
    // lstat reads the socket file itself; 0750 means owner all, group read and search, others
    // nothing.
    QCOMPARE(::lstat(m_socketPath.toLatin1().constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 0777), 0750);

    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(m_socketPath));
    // Replies carry no separators, so each is read by its exact length; "num:" without a number
    // and "Terminate" with a capital are refused, and two requests in one write get both replies
    // in order.
    const QList<QPair<QByteArray, QByteArray>> exchanges = {
        { "alive\r\n", "true" },
        { "pause\r\n", "true" },
        { "resume\r\n", "true" },
        { "num:12\r\n", "true" },
        { "num:\r\n", "false" },
        { "Terminate\r\n", "false" },
        { "alive\r\npause\r\n", "truetrue" },
    };
    for (const auto &exchange : exchanges) {
        client.send(exchange.first);
        QCOMPARE(client.read(exchange.second.size()), exchange.second);
    }
    // None of these requests ends the service.
    QVERIFY(ServiceTest::processAlive(m_pid));

    client.send("terminate\r\n");
    // terminate is answered before the process exits and removes its socket file.
    QCOMPARE(client.read(4), QByteArray("true"));
    QVERIFY(ServiceTest::waitUntil([&] { return !ServiceTest::processAlive(m_pid); }));
    QVERIFY(!QFileInfo::exists(m_socketPath));
}

void TestServiceProgram::secondStartRefused()
{
    QVERIFY(startService());
    const ServiceTest::Result second = ServiceTest::run(m_program, {}, m_environment);
    // A second start while the first runs must fail with this exit code and message.
    QCOMPARE(second.exitCode, 252);
    QVERIFY2(second.err.endsWith("The service Kestrune could not start\n"), second.err.constData());

    // -v reports the running service's name and program path.
    const ServiceTest::Result version = ServiceTest::run(m_program, { QStringLiteral("-v") }, m_environment);
    QCOMPARE(version.exitCode, 0);
    QVERIFY(version.out.startsWith("The service\n\tKestrune\n\t" + m_program.toLatin1() + "\n\nis "));
    QVERIFY(version.out.endsWith(" and running\n\n"));
}

void TestServiceProgram::terminateOption()
{
    QVERIFY(startService());
    // The service is paused first, so -t must also stop a paused service.
    const ServiceTest::Result pause = ServiceTest::run(m_program, { QStringLiteral("-p") }, m_environment);
    QCOMPARE(pause.exitCode, 0);
    const ServiceTest::Result stop = ServiceTest::run(m_program, { QStringLiteral("-t") }, m_environment);
    QCOMPARE(stop.exitCode, 0);
    QVERIFY2(!stop.err.contains("could not be stopped"), stop.err.constData());
    QVERIFY(ServiceTest::waitUntil([&] { return !ServiceTest::processAlive(m_pid); }));
    QVERIFY(!QFileInfo::exists(m_socketPath));

    // With no service left, -t still exits 0 but reports on stderr that nothing was stopped.
    const ServiceTest::Result again = ServiceTest::run(m_program, { QStringLiteral("-t") }, m_environment);
    QCOMPARE(again.exitCode, 0);
    QVERIFY(again.err.contains("The service could not be stopped."));
}

QTEST_GUILESS_MAIN(TestServiceProgram)
#include "tst_serviceprogram.moc"
