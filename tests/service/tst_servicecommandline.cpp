// The command line of a service program, run as separate processes of the recorder service:
// option dispatch at index 1, help, foreground and service runs, the detached start and the
// controller options against a running service.
#include "RecorderFixture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString ServiceName = QStringLiteral("Cli Test");
const QString SocketName = QStringLiteral("clitest");

QStringList argumentsOf(const QJsonObject &start)
{
    QStringList result;
    const QJsonArray args = start.value("args").toArray();
    for (const QJsonValue &arg : args)
        result << arg.toString();
    return result;
}

} // namespace

class TestServiceCommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void dispatch_data();
    void dispatch();
    void helpText();
    void failedRunsReported_data();
    void failedRunsReported();
    void detachedStart();
    void secondStartRefused();
    void staleSocketFileReplaced();
    void controlOptions_data();
    void controlOptions();
    void versionText();
    void terminateWithoutService();
    void startedChildInheritsNoSocket();
    void socketPathTooLong();
};

void TestServiceCommandLine::initTestCase()
{
    // The foreground run keeps this mask; the service run must set 027.
    ::umask(022);
}

void TestServiceCommandLine::dispatch_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QStringList>("applicationArguments");

    QTest::addRow("-e") << QStringList { "-e" } << "foreground" << QStringList();
    QTest::addRow("-exec with operand") << QStringList { "-exec", "y" } << "foreground"
                                        << QStringList { "y" };
    QTest::addRow("-E is no option") << QStringList { "-E" } << "service" << QStringList { "-E" };
    QTest::addRow("-execute is no option") << QStringList { "-execute", "x" } << "service"
                                           << QStringList { "-execute", "x" };
    QTest::addRow("--exec is no option") << QStringList { "--exec" } << "service"
                                         << QStringList { "--exec" };
    QTest::addRow("a file name") << QStringList { "playlist.m3u" } << "service"
                                 << QStringList { "playlist.m3u" };
    QTest::addRow("-e at index 2") << QStringList { "x", "-e" } << "service"
                                   << QStringList { "x", "-e" };
    QTest::addRow("-h with more") << QStringList { "-h", "-e" } << "help" << QStringList();
    QTest::addRow("-help") << QStringList { "-help" } << "help" << QStringList();
}

void TestServiceCommandLine::dispatch()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, outcome);
    QFETCH(QStringList, applicationArguments);

    RecorderFixture fixture(ServiceName, SocketName);
    // With QTSERVICE_RUN set, a fall-through runs the service right here, not detached.
    fixture.environment().insert(QStringLiteral("QTSERVICE_RUN"), QString());
    fixture.environment().insert(QStringLiteral("KESTRUNE_TEST_QUIT"), QStringLiteral("0"));
    const ServiceTest::Result result = fixture.run(arguments);
    QCOMPARE(result.exitCode, 0);

    const QList<QJsonObject> starts = fixture.record().entries(QStringLiteral("start"));
    if (outcome == QLatin1String("help")) {
        QVERIFY(starts.isEmpty());
        QVERIFY(result.out.startsWith("\n" + RecorderFixture::program().toLatin1() + " -[i|u|e|s|v|h]\n"));
        return;
    }
    QCOMPARE(starts.size(), 1);
    QCOMPARE(argumentsOf(starts.first()), QStringList { RecorderFixture::program() } + applicationArguments);
    QCOMPARE(starts.first().value("loop").toInt(), 1);
    QCOMPARE(starts.first().value("umask").toInt(), outcome == QLatin1String("service") ? 027 : 022);
    QVERIFY(!QFileInfo::exists(fixture.socketPath()));
}

void TestServiceCommandLine::helpText()
{
    RecorderFixture fixture(ServiceName, SocketName);
    const QFileInfo program(RecorderFixture::program());
    const QString relative = QStringLiteral("./") + program.fileName();
    const ServiceTest::Result result = ServiceTest::run(relative, { QStringLiteral("-h"), QStringLiteral("x") },
                                                        fixture.environment(), program.path());
    QCOMPARE(result.exitCode, 0);
    const QByteArray expected = "\n" + relative.toLatin1() + " -[i|u|e|s|v|h]\n"
        "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
        "\t-u(ninstall)\t: Uninstall the service.\n"
        "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
        "\t-t(erminate)\t: Stop the service.\n"
        "\t-c(ommand) num\t: Send command code num to the service.\n"
        "\t-v(ersion)\t: Print version and status information.\n"
        "\t-h(elp)   \t: Show this help\n"
        "\tNo arguments\t: Start the service.\n";
    QCOMPARE(result.out, expected);
    QVERIFY(fixture.record().entries(QStringLiteral("start")).isEmpty());
}

void TestServiceCommandLine::failedRunsReported_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("serviceRun");
    QTest::addColumn<QByteArray>("message");

    QTest::addRow("foreground") << "-e" << false << QByteArray("The service could not be executed.");
    QTest::addRow("service run") << "" << true << QByteArray("The service failed to run.");
}

void TestServiceCommandLine::failedRunsReported()
{
    QFETCH(QString, option);
    QFETCH(bool, serviceRun);
    QFETCH(QByteArray, message);

    RecorderFixture fixture(ServiceName, SocketName);
    if (serviceRun)
        fixture.environment().insert(QStringLiteral("QTSERVICE_RUN"), QStringLiteral("1"));
    fixture.environment().insert(QStringLiteral("KESTRUNE_TEST_QUIT"), QStringLiteral("-1"));
    const ServiceTest::Result result = fixture.run(option.isEmpty() ? QStringList() : QStringList { option });
    QCOMPARE(result.exitCode, 255);
    QVERIFY2(result.err.contains(message), result.err.constData());

    // A loop ending with another code is passed on unchanged.
    fixture.environment().insert(QStringLiteral("KESTRUNE_TEST_QUIT"), QStringLiteral("3"));
    const ServiceTest::Result three = fixture.run(option.isEmpty() ? QStringList() : QStringList { option });
    QCOMPARE(three.exitCode, 3);
    QVERIFY(!three.err.contains(message));
}

void TestServiceCommandLine::detachedStart()
{
    RecorderFixture fixture(ServiceName, SocketName);
    QTemporaryDir elsewhere;
    const ServiceTest::Result result = ServiceTest::run(
        RecorderFixture::program(), { QStringLiteral("one"), QStringLiteral("two words") },
        fixture.environment(), elsewhere.path());
    QCOMPARE(result.exitCode, 0);
    QVERIFY(fixture.record().waitFor(QStringLiteral("start")));
    const QJsonObject start = fixture.record().entries(QStringLiteral("start")).first();
    QCOMPARE(argumentsOf(start),
             (QStringList { RecorderFixture::program(), "one", "two words" }));
    QCOMPARE(start.value("cwd").toString(), QStringLiteral("/"));
    QCOMPARE(start.value("umask").toInt(), 027);
    const qint64 pid = start.value("pid").toInt();
    QVERIFY(pid != fixture.record().entries(QStringLiteral("exit")).first().value("pid").toInt());

    // The control socket opens; its file carries the service's mask.
    QVERIFY(ServiceTest::waitUntil([&] { return QFileInfo::exists(fixture.socketPath()); }));
    struct stat info;
    QCOMPARE(::lstat(fixture.socketPath().toLatin1().constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    QCOMPARE(int(info.st_mode & 0777), 0750);

    // "-t" stops it: stop() runs, the loop ends with 0, the socket file goes, the process ends.
    const ServiceTest::Result stop = fixture.run({ QStringLiteral("-t") });
    QCOMPARE(stop.exitCode, 0);
    QVERIFY2(stop.err.isEmpty(), stop.err.constData());
    QVERIFY(ServiceTest::waitUntil([&] { return !ServiceTest::processAlive(pid); }));
    QCOMPARE(fixture.record().entries(QStringLiteral("stop")).size(), 1);
    bool exited = false;
    for (const QJsonObject &exit : fixture.record().entries(QStringLiteral("exit")))
        exited = exited || (exit.value("pid").toInt() == pid && exit.value("code").toInt() == 0);
    QVERIFY(exited);
    QVERIFY(!QFileInfo::exists(fixture.socketPath()));
}

void TestServiceCommandLine::secondStartRefused()
{
    RecorderFixture fixture(ServiceName, SocketName);
    QVERIFY(fixture.startDetached());
    const ServiceTest::Result second = fixture.run({});
    QCOMPARE(second.exitCode, 252);
    QCOMPARE(second.err, QByteArray("The service Cli Test could not start\n"));
    QTest::qWait(300);
    QCOMPARE(fixture.record().entries(QStringLiteral("start")).size(), 1);
}

void TestServiceCommandLine::staleSocketFileReplaced()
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
    QCOMPARE(fixture.run({ QStringLiteral("-v") }).out.contains(" and running\n"), true);
}

void TestServiceCommandLine::controlOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("code");

    QTest::addRow("-p reaches pause") << QStringList { "-p" } << "pause" << 0;
    QTest::addRow("-pause") << QStringList { "-pause" } << "pause" << 0;
    QTest::addRow("-r reaches resume") << QStringList { "-r" } << "resume" << 0;
    QTest::addRow("-c without code sends 0") << QStringList { "-c" } << "command" << 0;
    QTest::addRow("-c with negative code") << QStringList { "-c", "-5" } << "command" << -5;
    QTest::addRow("-command 42") << QStringList { "-command", "42" } << "command" << 42;
    QTest::addRow("-c with no number sends 0") << QStringList { "-c", "abc" } << "command" << 0;
}

void TestServiceCommandLine::controlOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, event);
    QFETCH(int, code);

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

void TestServiceCommandLine::versionText()
{
    RecorderFixture fixture(ServiceName, SocketName);
    const QByteArray header = "The service\n\tCli Test\n\t" + RecorderFixture::program().toLatin1() + "\n\n";
    const ServiceTest::Result stopped = fixture.run({ QStringLiteral("-v") });
    QCOMPARE(stopped.exitCode, 0);
    QCOMPARE(stopped.out, header + "is not installed and not running\n\n");

    QVERIFY(fixture.startDetached());
    const ServiceTest::Result running = fixture.run({ QStringLiteral("-version") });
    QCOMPARE(running.exitCode, 0);
    QCOMPARE(running.out, header + "is not installed and running\n\n");
}

void TestServiceCommandLine::terminateWithoutService()
{
    RecorderFixture fixture(ServiceName, SocketName);
    const ServiceTest::Result result = fixture.run({ QStringLiteral("-t") });
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("The service could not be stopped."), result.err.constData());
}

void TestServiceCommandLine::startedChildInheritsNoSocket()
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

void TestServiceCommandLine::socketPathTooLong()
{
    // "/var/tmp/" + 120 letters + "." + user does not fit a socket address.
    const QString name = QString(120, QLatin1Char('z'));
    RecorderFixture fixture(name, name);
    const ServiceTest::Result result = fixture.run({});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(fixture.record().waitFor(QStringLiteral("start")));
    QTest::qWait(300);
    // The service runs on without a control socket; nothing was made at a cut path.
    QVERIFY(ServiceTest::processAlive(fixture.servicePid()));
    const QString cut = fixture.socketPath().left(107);
    QVERIFY(!QFileInfo::exists(cut));
    QVERIFY(!QFileInfo::exists(fixture.socketPath()));
    QVERIFY(fixture.run({ QStringLiteral("-v") }).out.endsWith("and not running\n\n"));
    QCOMPARE(fixture.run({ QStringLiteral("-p") }).exitCode, 0);
    QTest::qWait(200);
    QVERIFY(fixture.record().entries(QStringLiteral("pause")).isEmpty());
}

QTEST_GUILESS_MAIN(TestServiceCommandLine)
#include "tst_servicecommandline.moc"
