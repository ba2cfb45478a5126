// The service base in-process: name corrections, the socket path's name encoding, and the
// foreground run's argument list, start from inside the loop, exit code and instance().
#include "QtService.h"
#include "QtServiceControl.h"
#include "ServiceTestSupport.h"

#include <QCoreApplication>
#include <QThread>
#include <QtTest>

#include "TestArgv.h"

namespace {

// Each test clears this before installing collectWarnings and compares it only after the previous
// handler is back, so every row sees just the messages its own service produced.
QStringList g_warnings;

// Keeps the text of warning and critical messages only, so debug or info output from the service
// never shows up in the compared lists.
void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // qErrnoWarning reports at critical level.
    if (type == QtWarningMsg || type == QtCriticalMsg)
        g_warnings.append(message);
}

// A service whose start() notes what it saw and ends the loop with a chosen code.
class LoopService : public QtService<QCoreApplication>
{
public:
    // quitCode is the value start() later hands to QCoreApplication::exit, so each row chooses
    // what exec() ends with.
    LoopService(int argc, char **argv, const QString &name, int quitCode)
        : QtService<QCoreApplication>(argc, argv, name), m_quitCode(quitCode)
    {
    }

    // foregroundRun expects exactly 1: a run that calls start() twice, or never, fails there.
    int starts = 0;
    // Stays -1 until start() runs. The value 1 seen in foregroundRun means start() was called from
    // inside the running event loop, not before it.
    int loopLevel = -1;
    bool instanceInStart = false;
    // The application's arguments as start() saw them, after the service has taken its own option
    // out.
    QStringList arguments;

protected:
    // Records what it saw, then asks the running loop to end with m_quitCode.
    // QCoreApplication::exit does nothing when no loop runs, so exec() returning that code also
    // shows start() ran inside the loop.
    void start() override
    {
        ++starts;
        loopLevel = QThread::currentThread()->loopLevel();
        instanceInStart = instance() == this;
        arguments = QCoreApplication::arguments();
        QCoreApplication::exit(m_quitCode);
    }

private:
    int m_quitCode;
};

} // namespace

class TestServiceBase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nameCorrections_data();
    void nameCorrections();
    void encodedName_data();
    void encodedName();
    void controlSocketPathIsPerUser();
    void foregroundRun_data();
    void foregroundRun();
};

void TestServiceBase::nameCorrections_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("warnings");

    // 300 characters against the 255 limit; the expected name is the first 255 characters, along
    // with one length warning.
    const QString tooLong = QString(300, QLatin1Char('k'));
    const QString longWarning = QStringLiteral("QtService: 'name' is longer than 255 characters.");
    const QString slashWarning = QStringLiteral("QtService: 'name' contains backslashes '\\'.");
    // Expected result for "a\b\c": positions 1 and 3 become NUL, giving a, NUL, b, NUL, c. That is
    // five characters, the same length, because each backslash is replaced, not removed.
    QString withNuls = QStringLiteral("a\\b\\c");
    withNuls[1] = QChar(0);
    withNuls[3] = QChar(0);

    QTest::addRow("plain name") << "Kestrune" << "Kestrune" << QStringList();
    QTest::addRow("255 characters kept") << QString(255, QLatin1Char('k'))
                                         << QString(255, QLatin1Char('k')) << QStringList();
    QTest::addRow("300 characters cut to 255") << tooLong << tooLong.left(255)
                                               << QStringList { longWarning };
    QTest::addRow("backslashes become NUL, length kept") << "a\\b\\c" << withNuls
                                                         << QStringList { slashWarning };
    // 256 characters with the backslash at index 255. Cutting to 255 drops it, so only the length
    // warning is expected. This shows the cut happens before backslashes are checked.
    QTest::addRow("backslash beyond 255 is cut first")
        << QString(255, QLatin1Char('k')) + QLatin1Char('\\') << QString(255, QLatin1Char('k'))
        << QStringList { longWarning };
}

void TestServiceBase::nameCorrections()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QFETCH(QStringList, warnings);

    TestArgv args({ QStringLiteral("prog") });
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    {
        // Scoped so the service is built and destroyed while collectWarnings is installed;
        // messages from its destructor are collected too.
        LoopService service(args.argc(), args.argv(), name, 0);
        QCOMPARE(service.serviceName(), expected);
        QCOMPARE(service.serviceName().size(), expected.size());
    }
    qInstallMessageHandler(previous);
    QCOMPARE(g_warnings, warnings);
}

void TestServiceBase::encodedName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    // Only a–z and 0–9 survive, lowercased. "My Service-2.0 (Beta)!" loses its spaces, '-', '.',
    // brackets and '!' and becomes "myservice20beta". "Äpfel_ß x9" loses Ä, '_', ß and the space.
    QTest::addRow("program's name") << "Kestrune" << "kestrune";
    QTest::addRow("capitals, spaces, punctuation") << "My Service-2.0 (Beta)!" << "myservice20beta";
    QTest::addRow("letters outside a-z dropped") << QString::fromUtf8("Äpfel_ß x9") << "pfelx9";
    QTest::addRow("nothing left") << "-- ..." << "";
}

void TestServiceBase::encodedName()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(encodeServiceName(name, false), expected);
    // Both values of the second argument must give the same encoding for each of these names.
    QCOMPARE(encodeServiceName(name, true), expected);
}

// Asks `id -un` for the current user. For the user root, "Kestrune" must map to
// "/var/tmp/kestrune.root", so two users of one service never share a socket.
void TestServiceBase::controlSocketPathIsPerUser()
{
    QProcess whoami;
    whoami.start(QStringLiteral("id"), { QStringLiteral("-un") });
    QVERIFY(whoami.waitForFinished(10000));
    const QString user = QString::fromLocal8Bit(whoami.readAllStandardOutput()).trimmed();
    QCOMPARE(controlSocketPath(QStringLiteral("Kestrune")), QStringLiteral("/var/tmp/kestrune.") + user);
}

void TestServiceBase::foregroundRun_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("loopCode");
    QTest::addColumn<QStringList>("applicationArguments");
    QTest::addColumn<int>("exitCode");

    // Only an -e or -exec at index 1 is taken out: {"prog","-e","x","y"} reaches start() as
    // {"prog","x","y"}, and a second -e stays as an operand.
    QTest::addRow("-e with operands") << QStringList { "prog", "-e", "x", "y" } << 3
                                      << QStringList { "prog", "x", "y" } << 3;
    QTest::addRow("-exec alone") << QStringList { "prog", "-exec" } << 0 << QStringList { "prog" } << 0;
    QTest::addRow("-e keeps a later -e") << QStringList { "prog", "-e", "-e" } << 0
                                         << QStringList { "prog", "-e" } << 0;
    // The one row where exec() returns -1; the last check expects the "could not be executed"
    // warning for this row alone.
    QTest::addRow("loop ending with -1 is a failure") << QStringList { "prog", "-e" } << -1
                                                      << QStringList { "prog" } << -1;
}

void TestServiceBase::foregroundRun()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, loopCode);
    QFETCH(QStringList, applicationArguments);
    QFETCH(int, exitCode);

    TestArgv args(arguments);
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    {
        LoopService service(args.argc(), args.argv(), QStringLiteral("Foreground Test"), loopCode);
        QCOMPARE(service.exec(), exitCode);
        QCOMPARE(service.starts, 1);
        QCOMPARE(service.loopLevel, 1);
        QVERIFY(service.instanceInStart);
        QCOMPARE(service.arguments, applicationArguments);
        // The application object is gone, the service object still answers.
        QVERIFY(!QCoreApplication::instance());
        QCOMPARE(QtServiceBase::instance(), &service);
    }
    qInstallMessageHandler(previous);
    // After the destructor instance() is null again, so the next row's service starts from
    // nothing.
    QVERIFY(!QtServiceBase::instance());
    const bool reported = !g_warnings.filter(QStringLiteral("The service could not be executed.")).isEmpty();
    QCOMPARE(reported, exitCode == -1);
}

// Appless because each LoopService builds and destroys its own application object, and Qt allows
// only one at a time.
QTEST_APPLESS_MAIN(TestServiceBase)
#include "tst_servicebase.moc"
