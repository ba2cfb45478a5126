// Tests of ProcessIdentity: a live process has a stable start time, a gone one has none.
#include "ProcessIdentity.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

class ProcessIdentityTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void noProcess_data();
    void noProcess();
    void ownProcessIsStable();
    void laterProcessStartsLater();
    void endedProcessHasNone();
    void unreapedProcessHasNone();

private:
    static bool startSleeper(QProcess *process, const QString &program);
};

bool ProcessIdentityTest::startSleeper(QProcess *process, const QString &program)
{
    process->start(program, QStringList{QStringLiteral("60")});
    return process->waitForStarted();
}

void ProcessIdentityTest::noProcess_data()
{
    QTest::addColumn<qint64>("pid");
    QTest::addRow("zero") << qint64(0);
    QTest::addRow("negative") << qint64(-1);
    QTest::addRow("beyond any process id") << qint64(0x7fffffff);
}

void ProcessIdentityTest::noProcess()
{
    QFETCH(qint64, pid);
    QCOMPARE(ProcessIdentity::startTime(pid), quint64(0));
}

void ProcessIdentityTest::ownProcessIsStable()
{
    const quint64 start = ProcessIdentity::startTime(QCoreApplication::applicationPid());
    QVERIFY(start != 0);
    QCOMPARE(ProcessIdentity::startTime(QCoreApplication::applicationPid()), start);
}

// A process whose name holds spaces and parentheses is read as well as any other: its start
// time lies between those of processes started just before and just after it.
void ProcessIdentityTest::laterProcessStartsLater()
{
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    QVERIFY(!sleep.isEmpty());
    QTemporaryDir temporary;
    const QString oddName = temporary.path() + QStringLiteral("/odd) name (x");
    QVERIFY(QFile::copy(sleep, oddName));

    QProcess before, odd, after;
    QVERIFY(startSleeper(&before, sleep));
    QVERIFY(startSleeper(&odd, oddName));
    QVERIFY(startSleeper(&after, sleep));
    const quint64 first = ProcessIdentity::startTime(before.processId());
    const quint64 middle = ProcessIdentity::startTime(odd.processId());
    const quint64 last = ProcessIdentity::startTime(after.processId());
    for (QProcess *process : {&before, &odd, &after}) {
        process->kill();
        process->waitForFinished();
    }
    QVERIFY(first != 0);
    QVERIFY(first >= ProcessIdentity::startTime(QCoreApplication::applicationPid()));
    QVERIFY(first <= middle);
    QVERIFY(middle <= last);
}

void ProcessIdentityTest::endedProcessHasNone()
{
    QProcess process;
    QVERIFY(startSleeper(&process, QStringLiteral("sleep")));
    const qint64 pid = process.processId();
    QVERIFY(ProcessIdentity::startTime(pid) != 0);
    process.kill();
    QVERIFY(process.waitForFinished());
    QCOMPARE(ProcessIdentity::startTime(pid), quint64(0));
}

// A player that has exited but was not reaped (its parent never waits) must not count as running.
void ProcessIdentityTest::unreapedProcessHasNone()
{
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    if (pid == 0)
        _exit(0);
    QTRY_COMPARE(ProcessIdentity::startTime(pid), quint64(0));
    // Still a zombie here: only waitpid removes it.
    QVERIFY(QFile::exists(QStringLiteral("/proc/%1").arg(pid)) || !QFile::exists(QStringLiteral("/proc/self")));
    QCOMPARE(waitpid(pid, nullptr, 0), pid);
}

QTEST_GUILESS_MAIN(ProcessIdentityTest)
#include "tst_processidentity.moc"
