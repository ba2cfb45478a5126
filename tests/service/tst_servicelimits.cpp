// The limits of the control socket, against the recorder service running detached: a line that
// never ends is cut off, a NUL is one byte of its line, and a controller gives up on a listener
// that never answers (or never accepts) instead of waiting forever.
#include "PathSquatter.h"
#include "RecorderFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Named after this test process, so runs from other build folders never meet.
const QString ServiceName = ServiceTest::uniqueName(QStringLiteral("Limits Test"));
const QString SocketName = ServiceTest::uniqueName(QStringLiteral("limitstest")).remove(QLatin1Char(' '));

// Resident memory of a process in KiB, from /proc; 0 when it cannot be read.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Runs the program once for each argument list, all at the same time, and waits for every one.
QList<ServiceTest::Result> runTogether(const QList<QStringList> &argumentLists, const QProcessEnvironment &environment)
{
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const QStringList &arguments : argumentLists) {
        processes.emplace_back(new QProcess);
        processes.back()->setProcessEnvironment(environment);
        processes.back()->start(RecorderFixture::program(), arguments);
    }
    QList<ServiceTest::Result> results;
    for (const auto &process : processes) {
        ServiceTest::Result result;
        if (process->waitForFinished(60000) && process->exitStatus() == QProcess::NormalExit)
            result.exitCode = process->exitCode();
        else
            process->kill();
        result.out = process->readAllStandardOutput();
        result.err = process->readAllStandardError();
        results.append(result);
    }
    return results;
}

} // namespace

class TestServiceLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endlessLineClosed();
    void nulInsideRequest();
    void unansweredRequestsGiveUp_data();
    void unansweredRequestsGiveUp();
};

void TestServiceLimits::endlessLineClosed()
{
    RecorderFixture fixture(ServiceName, SocketName);
    QVERIFY(fixture.startDetached());
    const qint64 pid = fixture.servicePid();
    ServiceTest::ControlClient bystander;
    QVERIFY(bystander.connectTo(fixture.socketPath()));
    const qint64 before = residentKiB(pid);
    QVERIFY(before > 0);

    // 1 MiB without a line end: the service closes the connection long before it is all sent.
    ServiceTest::ControlClient flooder;
    QVERIFY(flooder.connectTo(fixture.socketPath()));
    QElapsedTimer clock;
    clock.start();
    flooder.send(QByteArray(1 << 20, 'a'));
    QVERIFY(flooder.waitForClosed(10000));
    qInfo("closed after %lld ms", clock.elapsed());

    // Everyone else is served as before, and the service did not keep the flood.
    bystander.send("alive\r\n");
    QCOMPARE(bystander.read(4), QByteArray("true"));
    ServiceTest::ControlClient newcomer;
    QVERIFY(newcomer.connectTo(fixture.socketPath()));
    newcomer.send("alive\r\n");
    QCOMPARE(newcomer.read(4), QByteArray("true"));
    const qint64 after = residentKiB(pid);
    QVERIFY2(after - before < 8 * 1024, qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(after)));
}

void TestServiceLimits::nulInsideRequest()
{
    RecorderFixture fixture(ServiceName, SocketName);
    QVERIFY(fixture.startDetached());
    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(fixture.socketPath()));
    client.send(QByteArray("pau\0se\r\npause\r\n", 15));
    QCOMPARE(client.read(9), QByteArray("falsetrue"));
    QVERIFY(fixture.record().waitFor(QStringLiteral("pause")));
    QCOMPARE(fixture.record().entries(QStringLiteral("pause")).size(), 1);
}

void TestServiceLimits::unansweredRequestsGiveUp_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("status");
    // -v only connects: an accepting listener counts as running, a full queue does not.
    QTest::addRow("accepts, never answers") << "silent" << QByteArray("is not installed and running\n\n");
    QTest::addRow("never accepts, queue full") << "backlog" << QByteArray("is not installed and not running\n\n");
}

void TestServiceLimits::unansweredRequestsGiveUp()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, status);

    RecorderFixture fixture(ServiceName, SocketName);
    PathSquatter hanger;
    QVERIFY(hanger.start({}, fixture.environment(), fixture.socketPath(), mode));

    const QList<ServiceTest::Result> results = runTogether(
        { { "-t" }, { "-p" }, { "-r" }, { "-c", "7" }, { "-v" } }, fixture.environment());
    for (const ServiceTest::Result &result : results)
        QCOMPARE(result.exitCode, 0);
    QVERIFY2(results[0].err.contains("The service could not be stopped."), results[0].err.constData());
    QVERIFY2(results[4].out.endsWith(status), results[4].out.constData());

    // The detached start's "alive" probe gives up too, and the service takes the path over.
    QVERIFY(fixture.startDetached());
    QVERIFY(fixture.record().entries(QStringLiteral("stop")).isEmpty());
}

QTEST_GUILESS_MAIN(TestServiceLimits)
#include "tst_servicelimits.moc"
