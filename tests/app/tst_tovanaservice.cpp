// The helper's service class in-process: the debug option read from the command line, the
// argument list the application gets in the foreground run, and the headless platform choice.
#include "TovanaService.h"

#include <QGuiApplication>
#include <QtTest>

#include "TestArgv.h"

#include <vector>

namespace {

// Filled by collectDebugLines while it is installed, and cleared at the start of each debugOption
// row.
QStringList g_debugLines;

// Only debug messages are kept. Warnings and other types are dropped while this handler is
// installed, because it does not pass them on to the previous handler.
void collectDebugLines(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg)
        g_debugLines.append(message);
}

// The helper's service with a start() that records what the application got instead of opening
// the ports, then ends the loop.
class RecordingService : public TovanaService
{
public:
    using TovanaService::TovanaService;

    // These three fields are filled inside start() and read by the test after exec() has returned.
    QStringList arguments;
    QString platform;
    bool platformVariableSet = false;

protected:
    void start() override
    {
        // The values are captured while the application object still exists, because after exec()
        // returns they can no longer be queried from it.
        arguments = QCoreApplication::arguments();
        platform = QGuiApplication::platformName();
        platformVariableSet = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
        // Exit code 3 lets the tests compare exec() against 3, which shows that the run reached
        // start() and ended through this path.
        QCoreApplication::exit(3);
    }
};

// Sets or unsets environment variables for one scope and restores them afterwards.
class EnvironmentScope
{
public:
    // Every call saves the previous state, even for a name that was already set in this scope.
    void set(const char *name, const QByteArray &value) // a null value unsets
    {
        // Only the name pointer is kept, so it must outlive the scope; the callers here pass
        // string literals.
        m_saved.append({ name, qgetenv(name), qEnvironmentVariableIsSet(name) });
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvironmentScope()
    {
        // Restoring in reverse order matters when a name was set twice. For example, if set("A",
        // x) runs and then set("A", y), the last entry restored is the value A had before x.
        for (int i = m_saved.size() - 1; i >= 0; --i) {
            if (m_saved[i].wasSet)
                qputenv(m_saved[i].name, m_saved[i].value);
            else
                qunsetenv(m_saved[i].name);
        }
    }

private:
    // Holds the previous value of one variable and whether it was set, so that "unset" and "set to
    // empty" are restored differently.
    struct Saved
    {
        const char *name;
        QByteArray value;
        bool wasSet;
    };
    QVector<Saved> m_saved;
};

} // namespace

class TestTovanaService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void debugOption_data();
    void debugOption();
    void foregroundArguments_data();
    void foregroundArguments();
    void headlessPlatform_data();
    void headlessPlatform();
};

// The table expects the debug option only when "-e" or "-execute" matches exactly, stands at index
// 1 or later, and has an argument after it. Each match logs one "setDebugMode: true" line.
void TestTovanaService::debugOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("debug");
    QTest::addColumn<int>("debugLines");

    QTest::addRow("program alone") << QStringList { "prog" } << false << 0;
    QTest::addRow("-e alone") << QStringList { "prog", "-e" } << false << 0;
    QTest::addRow("-e followed by anything") << QStringList { "prog", "-e", "x" } << true << 1;
    QTest::addRow("-execute followed by anything") << QStringList { "prog", "-execute", "x" } << true << 1;
    QTest::addRow("-execute last") << QStringList { "prog", "x", "-execute" } << false << 0;
    QTest::addRow("-e at a later index") << QStringList { "prog", "x", "-e", "y" } << true << 1;
    // The first "-e" has a follower, so it matches. The second "-e" is last, so it does not. The
    // result is one line, not two.
    QTest::addRow("-e followed by -e") << QStringList { "prog", "-e", "-e" } << true << 1;
    // Two separate matches each log a line, so two lines are expected while the mode stays true.
    QTest::addRow("each match logs") << QStringList { "prog", "-e", "x", "-execute", "y" } << true << 2;
    QTest::addRow("-exec is not the debug option") << QStringList { "prog", "-exec", "x" } << false << 0;
    QTest::addRow("case matters") << QStringList { "prog", "-E", "x" } << false << 0;
    QTest::addRow("double dash") << QStringList { "prog", "--e", "x" } << false << 0;
    QTest::addRow("-e as part of a word") << QStringList { "prog", "-ex", "x" } << false << 0;
    QTest::addRow("the program path itself") << QStringList { "-e", "x" } << false << 0;
}

void TestTovanaService::debugOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, debug);
    QFETCH(int, debugLines);

    TestArgv args(arguments);
    g_debugLines.clear();
    // The handler is installed before construction because the option is read when the service is
    // built: debugMode() is checked without exec().
    const QtMessageHandler previous = qInstallMessageHandler(collectDebugLines);
    {
        // The inner block destroys the service before the handler is restored, so lines logged
        // while it lives or ends are still counted.
        TovanaService service(args.argc(), args.argv());
        QCOMPARE(service.debugMode(), debug);
        QCOMPARE(service.serviceName(), QStringLiteral("Kestrune"));
    }
    qInstallMessageHandler(previous);
    QCOMPARE(g_debugLines.filter(QStringLiteral("setDebugMode:")).size(), debugLines);
    for (const QString &line : g_debugLines.filter(QStringLiteral("setDebugMode:")))
        QCOMPARE(line, QStringLiteral("setDebugMode: true"));
}

// The leading option is removed from what the application sees. "-exec" removes itself without
// turning on debug mode, but a later "-e" is passed on unchanged and still turns debug mode on.
void TestTovanaService::foregroundArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("applicationArguments");
    QTest::addColumn<bool>("debug");

    QTest::addRow("-e alone") << QStringList { "prog", "-e" } << QStringList { "prog" } << false;
    QTest::addRow("-e with operands") << QStringList { "prog", "-e", "x", "y" } << QStringList { "prog", "x", "y" }
                                      << true;
    QTest::addRow("-exec with an operand") << QStringList { "prog", "-exec", "x" } << QStringList { "prog", "x" }
                                           << false;
    QTest::addRow("-exec keeps a later debug option")
        << QStringList { "prog", "-exec", "-e", "y" } << QStringList { "prog", "-e", "y" } << true;
    QTest::addRow("operand with spaces and non-ASCII")
        << QStringList { "prog", "-e", QString::fromUtf8("a b \xc3\xa9") }
        << QStringList { "prog", QString::fromUtf8("a b \xc3\xa9") } << true;
}

void TestTovanaService::foregroundArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, applicationArguments);
    QFETCH(bool, debug);

    TestArgv args(arguments);
    RecordingService service(args.argc(), args.argv());
    // Only RecordingService::start returns 3, so this shows the run got as far as start().
    QCOMPARE(service.exec(), 3);
    QCOMPARE(service.arguments, applicationArguments);
    QCOMPARE(service.debugMode(), debug);
}

void TestTovanaService::headlessPlatform_data()
{
    QTest::addColumn<QByteArray>("platformVariable"); // null: unset
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("variableSetDuringRun");

    // With no display variables and no platform chosen, the run uses offscreen. The variable is
    // still unset during start(), so the choice is not written into the environment.
    QTest::addRow("no display, no platform chosen") << QByteArray() << "offscreen" << false;
    QTest::addRow("platform chosen by the user") << QByteArray("minimal") << "minimal" << true;
}

void TestTovanaService::headlessPlatform()
{
    QFETCH(QByteArray, platformVariable);
    QFETCH(QString, platform);
    QFETCH(bool, variableSetDuringRun);

    EnvironmentScope environment;
    // A default QByteArray is null, which EnvironmentScope::set treats as "unset" rather than "set
    // to empty".
    environment.set("DISPLAY", QByteArray());
    environment.set("WAYLAND_DISPLAY", QByteArray());
    environment.set("QT_QPA_PLATFORM", platformVariable);
    // This is the same argument list as the "-e alone" row of foregroundArguments, whose run
    // reaches start() without debug mode.
    TestArgv args(QStringList { "prog", "-e" });
    RecordingService service(args.argc(), args.argv());
    QCOMPARE(service.exec(), 3);
    QCOMPARE(service.platform, platform);
    // The choice is not passed on to the players the helper starts.
    QCOMPARE(service.platformVariableSet, variableSetDuringRun);
}

QTEST_APPLESS_MAIN(TestTovanaService)
#include "tst_tovanaservice.moc"
