// Another user takes this user's control socket path first (anyone may create entries in the
// shared /var/tmp): a listener that answers "true" to everything, a plain file, a dangling
// symbolic link. The controllers must not talk to it, and the service must neither remove it
// nor run without a control socket.
#include "PathSquatter.h"
#include "RecorderFixture.h"
#include "SyslogReceiver.h"
#include "ThrowawayUser.h"

#include <QCoreApplication>
#include <QtTest>

#include <sys/stat.h>
#include <syslog.h>

namespace {

// Named after this test process, so runs from other build folders never meet.
const QString ServiceName = ServiceTest::uniqueName(QStringLiteral("Squat Test"));
const QString SocketName = ServiceTest::uniqueName(QStringLiteral("squattest")).remove(QLatin1Char(' '));

} // namespace

class TestServiceSquatters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void controllersIgnoreTheSquatter_data();
    void controllersIgnoreTheSquatter();
    void serviceRefusesToRun_data();
    void serviceRefusesToRun();

private:
    void addSquatterRows();
    bool squat(PathSquatter *squatter, RecorderFixture &fixture, const QString &mode);
    QString linkTarget() const { return m_user->folder() + QStringLiteral("/link-target"); }

    std::unique_ptr<ThrowawayUser> m_user;
    std::unique_ptr<ServiceTest::MachineLock> m_syslogLock;
    std::unique_ptr<SyslogReceiver> m_receiver;
};

void TestServiceSquatters::initTestCase()
{
    m_user.reset(new ThrowawayUser);
    const QString reason = m_user->create(RecorderFixture::program());
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    // /dev/log exists once per machine.
    m_syslogLock.reset(new ServiceTest::MachineLock(QStringLiteral("syslog")));
    QVERIFY2(m_syslogLock->acquired(), "another test run holds /dev/log too long");
    m_receiver.reset(new SyslogReceiver);
    if (!m_receiver->bind())
        QSKIP("cannot bind a test receiver at /dev/log here");
}

void TestServiceSquatters::cleanupTestCase()
{
    m_receiver.reset();
    m_syslogLock.reset();
    m_user.reset();
}

void TestServiceSquatters::addSquatterRows()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("kind");
    QTest::addRow("listener answering true") << "answer" << QByteArray("a socket");
    QTest::addRow("plain file") << "file" << QByteArray("a file");
    QTest::addRow("dangling symbolic link") << "symlink" << QByteArray("a symbolic link");
}

// The other user puts the entry at the fixture's path (this user's control socket path).
bool TestServiceSquatters::squat(PathSquatter *squatter, RecorderFixture &fixture, const QString &mode)
{
    return squatter->start(QStringList { QStringLiteral("setpriv") } + m_user->asUser({}),
                           m_user->environment(fixture.environment()), fixture.socketPath(), mode,
                           linkTarget());
}

void TestServiceSquatters::controllersIgnoreTheSquatter_data()
{
    addSquatterRows();
}

void TestServiceSquatters::controllersIgnoreTheSquatter()
{
    QFETCH(QString, mode);

    RecorderFixture fixture(ServiceName, SocketName);
    PathSquatter squatter;
    QVERIFY(squat(&squatter, fixture, mode));
    const QByteArray path = fixture.socketPath().toLatin1();
    // Only a listener can be seen to belong to someone; the others just are no service.
    const QByteArray heldLine = "QtService: " + path + " is held by user id "
        + QByteArray::number(m_user->uid()) + ", not by this user; the service counts as not running.\n";
    const QByteArray expectedLine = mode == QLatin1String("answer") ? heldLine : QByteArray();

    const ServiceTest::Result version = fixture.run({ QStringLiteral("-v") });
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(version.out.endsWith("is not installed and not running\n\n"), version.out.constData());
    QCOMPARE(version.err, expectedLine);

    const ServiceTest::Result stop = fixture.run({ QStringLiteral("-t") });
    QCOMPARE(stop.exitCode, 0);
    QVERIFY2(stop.err.startsWith(expectedLine), stop.err.constData());
    QVERIFY2(stop.err.contains("The service could not be stopped."), stop.err.constData());

    for (const QString &option : { QStringLiteral("-p"), QStringLiteral("-r"), QStringLiteral("-c") }) {
        const ServiceTest::Result control = fixture.run({ option, QStringLiteral("5") });
        QCOMPARE(control.exitCode, 0);
        QCOMPARE(control.err, expectedLine);
    }
    // Nothing reached the stranger: each controller hung up before sending a byte.
    QCOMPARE(squatter.received(), QByteArray());
}

void TestServiceSquatters::serviceRefusesToRun_data()
{
    addSquatterRows();
}

void TestServiceSquatters::serviceRefusesToRun()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, kind);

    RecorderFixture fixture(ServiceName, SocketName);
    // A service that wrongly got past its socket ends at once instead of running on.
    fixture.environment().insert(QStringLiteral("KESTRUNE_TEST_QUIT"), QStringLiteral("0"));
    PathSquatter squatter;
    QVERIFY(squat(&squatter, fixture, mode));
    const QByteArray path = fixture.socketPath().toLatin1();
    struct stat before;
    QCOMPARE(::lstat(path.constData(), &before), 0);
    const QByteArray refusal = "The control socket " + path + " is held by " + kind + " of user id "
        + QByteArray::number(m_user->uid()) + " and cannot be replaced; the service does not run.";

    // The service process itself, run here to see its standard error and exit status.
    QProcessEnvironment serviceRun = fixture.environment();
    serviceRun.insert(QStringLiteral("QTSERVICE_RUN"), QStringLiteral("1"));
    m_receiver->clear();
    const ServiceTest::Result direct = ServiceTest::run(RecorderFixture::program(), {}, serviceRun);
    QCOMPARE(direct.exitCode, 255);
    QVERIFY2(direct.err.startsWith("QtService: " + refusal + "\n"), direct.err.constData());
    QVERIFY2(direct.err.contains("The service failed to run."), direct.err.constData());

    // The detached start: the starting process ends at once, the detached one as above.
    const ServiceTest::Result started = fixture.run({});
    QCOMPARE(started.exitCode, 0);
    if (mode == QLatin1String("answer"))
        QVERIFY2(started.err.contains(" is held by user id "), started.err.constData());
    QVERIFY(fixture.record().waitFor(QStringLiteral("exit"), 3));
    QVERIFY(fixture.record().entries(QStringLiteral("start")).isEmpty());
    QList<qint64> failed;
    for (const QJsonObject &exit : fixture.record().entries(QStringLiteral("exit"))) {
        if (exit.value("code").toInt() == -1)
            failed << exit.value("pid").toInt();
    }
    QCOMPARE(failed.size(), 2);

    // Both service processes said so in the system log, as errors of the daemon facility.
    const QByteArray ident = SocketName.toLatin1();
    const QList<SyslogReceiver::Entry> entries = m_receiver->waitFor(ident, 2);
    QCOMPARE(entries.size(), 2);
    for (int i = 0; i < entries.size(); ++i) {
        QCOMPARE(entries[i].tag, ident + "[" + QByteArray::number(failed[i]) + "]");
        QCOMPARE(entries[i].priority, LOG_DAEMON | LOG_ERR);
        QCOMPARE(entries[i].message, refusal);
    }

    // The entry is still the stranger's, untouched, and a link was not followed.
    struct stat after;
    QCOMPARE(::lstat(path.constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_uid, m_user->uid());
    QVERIFY(!QFileInfo::exists(linkTarget()));
    QCOMPARE(squatter.received(), QByteArray());
}

QTEST_GUILESS_MAIN(TestServiceSquatters)
#include "tst_servicesquatters.moc"
