// The detached start and the controller options of a service program, against the recorder
// service running detached: arguments and working folder, second start, stale socket file,
// "-p"/"-r"/"-c"/"-v"/"-t", descriptors a started child inherits, an overlong socket path.
#include "RecorderFixture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Named after this test process, so runs from other build folders never meet.
const QString ServiceName = ServiceTest::uniqueName(QStringLiteral("Controller Test"));
// The second name handed to each RecorderFixture, built like ServiceName with spaces removed.
const QString SocketName = ServiceTest::uniqueName(QStringLiteral("controllertest")).remove(QLatin1Char(' '));

} // namespace

class TestServiceController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void detachedStart();
    void secondStartRefused();
    void staleSocketFileReplaced();
    void controlOptions_data();
    void controlOptions();
    void flagsChangedWhileRunning();
    void versionText();
    void terminateWithoutService();
    void startedChildInheritsNoSocket();
    void socketPathTooLong();
};

// Launched with no option from a temporary folder. The launcher exits 0, and a different process
// records the start with both arguments intact ("two words" stays one item), working folder "/"
// and mask 027.
void TestServiceController::detachedStart()
{
    RecorderFixture fixture(ServiceName, SocketName);
    QTemporaryDir elsewhere;
    const ServiceTest::Result result = ServiceTest::run(
        RecorderFixture::program(), { QStringLiteral("one"), QStringLiteral("two words") },
        fixture.environment(), elsewhere.path());
    QCOMPARE(result.exitCode, 0);
    QVERIFY(fixture.record().waitFor(QStringLiteral("start")));
    const QJsonObject start = fixture.record().entries(QStringLiteral("start")).first();
    QCOMPARE(ServiceTest::argumentsOf(start),
             (QStringList { RecorderFixture::program(), "one", "two words" }));
    QCOMPARE(start.value("cwd").toString(), QStringLiteral("/"));
    QCOMPARE(start.value("umask").toInt(), 027);
    const qint64 pid = start.value("pid").toInt();
    // The first exit record comes from the launcher, so a pid different from start's shows the
    // service runs in another process.
    QVERIFY(pid != fixture.record().entries(QStringLiteral("exit")).first().value("pid").toInt());

    // The control socket opens; its file carries the service's mask.
    QVERIFY(ServiceTest::waitUntil([&] { return QFileInfo::exists(fixture.socketPath()); }));
    struct stat info;
    QCOMPARE(::lstat(fixture.socketPath().toLatin1().constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    // The socket file starts from 0777 and is cut by the mask 027: 0777 & ~027 = 0750.
    QCOMPARE(int(info.st_mode & 0777), 0750);

    // "-t" stops it: stop() runs, the loop ends with 0, the socket file goes, the process ends.
    const ServiceTest::Result stop = fixture.run({ QStringLiteral("-t") });
    QCOMPARE(stop.exitCode, 0);
    QVERIFY2(stop.err.isEmpty(), stop.err.constData());
    QVERIFY(ServiceTest::waitUntil([&] { return !ServiceTest::processAlive(pid); }));
    QCOMPARE(fixture.record().entries(QStringLiteral("stop")).size(), 1);
    // Both the launcher and the service write exit records, so every record is scanned for the
    // service's pid ending with code 0.
    bool exited = false;
    for (const QJsonObject &exit : fixture.record().entries(QStringLiteral("exit")))
        exited = exited || (exit.value("pid").toInt() == pid && exit.value("code").toInt() == 0);
    QVERIFY(exited);
    QVERIFY(!QFileInfo::exists(fixture.socketPath()));
}

// Starting while the first instance runs must fail with status 252 and a message naming the
// service.
void TestServiceController::secondStartRefused()
{
    RecorderFixture fixture(ServiceName, SocketName);
    QVERIFY(fixture.startDetached());
    const ServiceTest::Result second = fixture.run({});
    QCOMPARE(second.exitCode, 252);
    QCOMPARE(second.err, "The service " + ServiceName.toLatin1() + " could not start\n");
    // Gives a wrongly started second service time to record its start before the starts are
    // counted.
    QTest::qWait(300);
    QCOMPARE(fixture.record().entries(QStringLiteral("start")).size(), 1);
}

void TestServiceController::staleSocketFileReplaced()
{
    RecorderFixture fixture(ServiceName, SocketName);
    // A socket file whose listener is gone, as a crashed service leaves it.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(descriptor >= 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = fixture.socketPath().toLatin1();
    qstrncpy(address.sun_path, path.constData(), sizeof(address.sun_path));
    QCOMPARE(::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(descriptor);
    ServiceTest::ControlClient refused;
    QVERIFY(!refused.connectTo(fixture.socketPath()));
    QVERIFY(QFileInfo::exists(fixture.socketPath()));
    QVERIFY(fixture.startDetached());
    // The start still succeeds, and -v reports running, so the service replaced the stale file.
    QCOMPARE(fixture.run({ QStringLiteral("-v") }).out.contains(" and running\n"), true);
}

void TestServiceController::controlOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("code");

    QTest::addRow("-p reaches pause") << QStringList { "-p" } << "pause" << 0;
    QTest::addRow("-pause") << QStringList { "-pause" } << "pause" << 0;
    QTest::addRow("-r reaches resume") << QStringList { "-r" } << "resume" << 0;
    // The -c operand is read as a number: missing or non-numeric sends 0, and a negative value
    // such as -5 arrives unchanged.
    QTest::addRow("-c without code sends 0") << QStringList { "-c" } << "command" << 0;
    QTest::addRow("-c with negative code") << QStringList { "-c", "-5" } << "command" << -5;
    QTest::addRow("-command 42") << QStringList { "-command", "42" } << "command" << 42;
    QTest::addRow("-c with no number sends 0") << QStringList { "-c", "abc" } << "command" << 0;
}

void TestServiceController::controlOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, event);
    QFETCH(int, code);

    // Each option's own process must exit 0 with empty output, and the event must be recorded
    // exactly once by the service's pid, not the controller's.
    RecorderFixture fixture(ServiceName, SocketName);
    QVERIFY(fixture.startDetached());
    const ServiceTest::Result result = fixture.run(arguments);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.out.isEmpty());
    QVERIFY2(result.err.isEmpty(), result.err.constData());
    QVERIFY(fixture.record().waitFor(event));
    const QList<QJsonObject> entries = fixture.record().entries(event);
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().value("pid").toInt(), fixture.servicePid());
    if (event == QLatin1String("command"))
        QCOMPARE(entries.first().value("code").toInt(), code);
}

void TestServiceController::flagsChangedWhileRunning()
{
    RecorderFixture fixture(ServiceName, SocketName);
    QVERIFY(fixture.startDetached());
    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(fixture.socketPath()));
    // Each request ends in "\r\n" and each answer is a bare "true" or "false" with no separator,
    // so reads count bytes: 4 for one "true", 10 for two "false".
    client.send("pause\r\n");
    QCOMPARE(client.read(4), QByteArray("true"));
    // The service switches to CannotBeStopped alone; the running server follows at once.
    client.send("num:1030\r\n");
    QCOMPARE(client.read(4), QByteArray("true"));
    client.send("terminate\r\npause\r\n");
    QCOMPARE(client.read(10), QByteArray("falsefalse"));
    // Both requests were refused: no stop ran, the earlier pause is still the only one, and the
    // process lives on.
    QVERIFY(fixture.record().entries(QStringLiteral("stop")).isEmpty());
    QCOMPARE(fixture.record().entries(QStringLiteral("pause")).size(), 1);
    QVERIFY(ServiceTest::processAlive(fixture.servicePid()));
}

void TestServiceController::versionText()
{
    RecorderFixture fixture(ServiceName, SocketName);
    // The -v header is "The service", then the name and program path each on a tab-indented line,
    // then a blank line. The text after it differs only in "running" versus "not running".
    const QByteArray header = "The service\n\t" + ServiceName.toLatin1() + "\n\t" + RecorderFixture::program().toLatin1() + "\n\n";
    const ServiceTest::Result stopped = fixture.run({ QStringLiteral("-v") });
    QCOMPARE(stopped.exitCode, 0);
    QCOMPARE(stopped.out, header + "is not installed and not running\n\n");

    QVERIFY(fixture.startDetached());
    const ServiceTest::Result running = fixture.run({ QStringLiteral("-version") });
    QCOMPARE(running.exitCode, 0);
    QCOMPARE(running.out, header + "is not installed and running\n\n");
}

// With no service listening, -t still exits 0 but says on stderr that it could not stop.
void TestServiceController::terminateWithoutService()
{
    RecorderFixture fixture(ServiceName, SocketName);
    const ServiceTest::Result result = fixture.run({ QStringLiteral("-t") });
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("The service could not be stopped."), result.err.constData());
}

// Each line of the descriptor list is read as a number, a space and a target. 0–2 are skipped; any
// higher descriptor whose target starts with "socket:" means a listening or accepted socket leaked
// into the started child.
void TestServiceController::startedChildInheritsNoSocket()
{
    RecorderFixture fixture(ServiceName, SocketName);
    QTemporaryDir folder;
    const QString list = folder.filePath(QStringLiteral("descriptors"));
    fixture.environment().insert(QStringLiteral("KESTRUNE_TEST_FD_LIST"), list);
    QVERIFY(fixture.startDetached());

    // A connection stays open while the child starts, so an accepted socket exists too.
    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(fixture.socketPath()));
    client.send("num:1020\r\n");
    // The request is acknowledged before the list file is awaited, while this connection keeps an
    // accepted socket open.
    QCOMPARE(client.read(4), QByteArray("true"));
    QVERIFY(ServiceTest::waitUntil([&] { return QFileInfo::exists(list); }));

    QFile file(list);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    QVERIFY(!lines.isEmpty());
    for (const QByteArray &line : lines) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.value(0).toInt() > 2)
            QVERIFY2(!parts.value(1).startsWith("socket:"), line.constData());
    }
}

void TestServiceController::socketPathTooLong()
{
    // "/var/tmp/" + 120 letters + "." + user does not fit a socket address.
    const QString name = QString(120, QLatin1Char('z')) + QString::number(::getpid());
    RecorderFixture fixture(name, name);
    const ServiceTest::Result result = fixture.run({});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(fixture.record().waitFor(QStringLiteral("start")));
    QTest::qWait(300);
    // The service runs on without a control socket; nothing was made at a cut path.
    QVERIFY(ServiceTest::processAlive(fixture.servicePid()));
    // sun_path holds 108 bytes on Linux, so a silently truncated bind would have made exactly
    // these first 107 characters plus the terminating NUL.
    const QString cut = fixture.socketPath().left(107);
    QVERIFY(!QFileInfo::exists(cut));
    QVERIFY(!QFileInfo::exists(fixture.socketPath()));
    // With no socket, -v finds nothing listening and reports not running, though the process is
    // alive.
    QVERIFY(fixture.run({ QStringLiteral("-v") }).out.endsWith("and not running\n\n"));
    // -p has nowhere to send and still exits 0; the wait then shows no pause ever arrived.
    QCOMPARE(fixture.run({ QStringLiteral("-p") }).exitCode, 0);
    QTest::qWait(200);
    QVERIFY(fixture.record().entries(QStringLiteral("pause")).isEmpty());
}

// Only a core application is needed here; the services under test run in their own processes.
QTEST_GUILESS_MAIN(TestServiceController)
#include "tst_servicecontroller.moc"
