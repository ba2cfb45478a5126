// The command line of a service program, run as separate processes of the recorder service:
// option dispatch at index 1, the help text, and how failed foreground and service runs end.
#include "RecorderFixture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Named after this test process, so runs from other build folders never meet.
const QString ServiceName = ServiceTest::uniqueName(QStringLiteral("Cli Test"));
// The second name each RecorderFixture is given: built like ServiceName, with its spaces removed.
const QString SocketName = ServiceTest::uniqueName(QStringLiteral("clitest")).remove(QLatin1Char(' '));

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
};

// Child processes inherit the umask, so a recorded 022 or 027 in dispatch tells which kind of run
// took place.
void TestServiceCommandLine::initTestCase()
{
    // The foreground run keeps this mask; the service run must set 027.
    ::umask(022);
}

// "foreground" means an exact -e or -exec at index 1, removed before start() runs. "help" means -h
// or -help, and start() never runs. Anything else, such as -E, -execute, --exec or an -e at index
// 2, falls through to a service run with the arguments left as they are.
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
    // Only index 1 is dispatched, so help wins and the trailing -e is never looked at.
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
    // The code the recorder's loop ends with: failedRunsReported shows -1 turning into status 255
    // and 3 passing through.
    fixture.environment().insert(QStringLiteral("KESTRUNE_TEST_QUIT"), QStringLiteral("0"));
    const ServiceTest::Result result = fixture.run(arguments);
    QCOMPARE(result.exitCode, 0);

    const QList<QJsonObject> starts = fixture.record().entries(QStringLiteral("start"));
    if (outcome == QLatin1String("help")) {
        QVERIFY(starts.isEmpty());
        // The usage line starts with the program path as it was run, here the fixture's full path.
        QVERIFY(result.out.startsWith("\n" + RecorderFixture::program().toLatin1() + " -[i|u|e|s|v|h]\n"));
        return;
    }
    QCOMPARE(starts.size(), 1);
    // The recorded arguments are the program path followed by whatever the dispatch left over.
    QCOMPARE(ServiceTest::argumentsOf(starts.first()), QStringList { RecorderFixture::program() } + applicationArguments);
    QCOMPARE(starts.first().value("loop").toInt(), 1);
    // 027 proves the service run set its own mask; 022 is the mask this test process passed down.
    QCOMPARE(starts.first().value("umask").toInt(), outcome == QLatin1String("service") ? 027 : 022);
    // Once the process has ended, no control socket file remains at the fixture's path.
    QVERIFY(!QFileInfo::exists(fixture.socketPath()));
}

// Runs "./name" from the program's own folder, so the usage line must echo that relative form. The
// extra operand "x" after -h must not change a single byte of the text.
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
    // Printing help never starts the service.
    QVERIFY(fixture.record().entries(QStringLiteral("start")).isEmpty());
}

void TestServiceCommandLine::failedRunsReported_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("serviceRun");
    QTest::addColumn<QByteArray>("message");

    QTest::addRow("foreground") << "-e" << false << QByteArray("The service could not be executed.");
    // No option with QTSERVICE_RUN=1 takes the service-run path, which reports with a different
    // message than the -e path.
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
    // The loop's -1 becomes 255, because a process exit status keeps only the low 8 bits (-1 &
    // 0xFF = 255).
    QCOMPARE(result.exitCode, 255);
    QVERIFY2(result.err.contains(message), result.err.constData());

    // A loop ending with another code is passed on unchanged.
    fixture.environment().insert(QStringLiteral("KESTRUNE_TEST_QUIT"), QStringLiteral("3"));
    // The same fixture is reused with code 3: the status is 3 and the failure message is absent.
    const ServiceTest::Result three = fixture.run(option.isEmpty() ? QStringList() : QStringList { option });
    QCOMPARE(three.exitCode, 3);
    QVERIFY(!three.err.contains(message));
}

// The test process needs only a core application; every service run happens in a child process.
QTEST_GUILESS_MAIN(TestServiceCommandLine)
#include "tst_servicecommandline.moc"
