// Tests of ending the player an agent started: SIGTERM at once, SIGKILL about two seconds later for a
// player that keeps running, killApp never waiting, and an id that no longer names the player.
#include "DetachedProcess.h"
#include "ProcessIdentity.h"
#include "TovanaAgent.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

#include <signal.h>

namespace {

// A generous bound that shows killApp did not wait for the player.
const qint64 ReturnsAtOnceMs = 500;

// What a fake player does with SIGTERM, as the lines of a shell script. Each writes "ready" once its
// handling is in place; "$rec" receives "TERM" when the signal is handled.
const char *const RecordsAndExits = "trap 'echo TERM > \"$rec\"; exit 0' TERM\n";
const char *const RecordsAndStays = "trap 'echo TERM > \"$rec\"' TERM\n";
const char *const Ignores = "trap '' TERM\n";

bool reaped(qint64 pid)
{
    return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

} // namespace

class PlayerTerminationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void endsPlayer_data();
    void endsPlayer();
    void idOfAnotherProcessIsNeverSignalled();
    void bothAgentThreadsAtOnce();

private:
    // A fake player started as the launcher starts players; 0 when it did not get ready.
    qint64 startPlayer(const QString &name, const char *onTerm);
    QString recordOf(const QString &name) const { return m_dir.filePath(name + QStringLiteral(".term")); }
    static void record(TovanaAgent *agent, qint64 pid)
    {
        agent->m_playerPid = pid;
        agent->m_playerStartTime = ProcessIdentity::startTime(pid);
    }
    static qint64 recordedPid(const TovanaAgent &agent) { return agent.m_playerPid; }
    static std::unique_ptr<TovanaAgent> makeAgent()
    {
        return std::unique_ptr<TovanaAgent>(new TovanaAgent(0, std::string(), std::string(), std::string()));
    }

    QTemporaryDir m_dir;
    QList<qint64> m_started;
};

void PlayerTerminationTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// No fake player outlives its test, whatever failed.
void PlayerTerminationTest::cleanup()
{
    for (qint64 pid : qAsConst(m_started)) {
        if (!reaped(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
    for (qint64 pid : qAsConst(m_started))
        QTRY_VERIFY(reaped(pid));
    m_started.clear();
}

qint64 PlayerTerminationTest::startPlayer(const QString &name, const char *onTerm)
{
    const QString path = m_dir.filePath(name);
    const QString ready = m_dir.filePath(name + QStringLiteral(".ready"));
    QFile::remove(ready);
    QFile::remove(recordOf(name));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    // A loop of short sleeps: the shell runs its trap between them, and a sleep left behind by a
    // killed player ends by itself.
    script.write("#!/bin/sh\nrec='" + recordOf(name).toUtf8() + "'\n" + onTerm + ": > '" + ready.toUtf8()
                 + "'\nwhile :; do sleep 0.05; done\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qint64 pid = 0;
    if (!DetachedProcess::start(path.toStdString(), {}, &pid))
        return 0;
    m_started << pid;
    return QTest::qWaitFor([&ready] { return QFile::exists(ready); }, 10000) ? pid : 0;
}

void PlayerTerminationTest::endsPlayer_data()
{
    QTest::addColumn<QByteArray>("onTerm");
    QTest::addColumn<bool>("recordsTerm");
    QTest::addColumn<bool>("endsOnTerm"); // else it runs on until SIGKILL

    QTest::addRow("ends on SIGTERM") << QByteArray(RecordsAndExits) << true << true;
    QTest::addRow("handles SIGTERM and runs on") << QByteArray(RecordsAndStays) << true << false;
    QTest::addRow("ignores SIGTERM") << QByteArray(Ignores) << false << false;
}

void PlayerTerminationTest::endsPlayer()
{
    QFETCH(QByteArray, onTerm);
    QFETCH(bool, recordsTerm);
    QFETCH(bool, endsOnTerm);
    const QString name = QStringLiteral("player");
    const qint64 pid = startPlayer(name, onTerm.constData());
    QVERIFY(pid != 0);
    auto agent = makeAgent();
    record(agent.get(), pid);

    QElapsedTimer clock;
    clock.start();
    agent->killApp();
    QVERIFY2(clock.elapsed() < ReturnsAtOnceMs, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(recordedPid(*agent), pid);

    if (recordsTerm)
        QTRY_VERIFY(QFile::exists(recordOf(name)));
    if (endsOnTerm) {
        QTRY_VERIFY(reaped(pid));
        QVERIFY2(clock.elapsed() < DetachedProcess::KillDelayMs, qPrintable(QString::number(clock.elapsed())));
    } else {
        QVERIFY(ProcessIdentity::startTime(pid) != 0);
        QTRY_VERIFY_WITH_TIMEOUT(reaped(pid), 4 * DetachedProcess::KillDelayMs);
        QVERIFY2(clock.elapsed() >= DetachedProcess::KillDelayMs, qPrintable(QString::number(clock.elapsed())));
    }
}

// The recorded start time is not the running process's: the id was given to another process.
void PlayerTerminationTest::idOfAnotherProcessIsNeverSignalled()
{
    const QString name = QStringLiteral("other");
    const qint64 pid = startPlayer(name, RecordsAndStays);
    const qint64 sentinel = startPlayer(QStringLiteral("sentinel"), Ignores);
    QVERIFY(pid != 0 && sentinel != 0);
    auto agent = makeAgent();
    record(agent.get(), pid);
    agent->m_playerStartTime += 1;

    agent->killApp();
    QCOMPARE(recordedPid(*agent), qint64(0));

    // Escalations run in the order they were asked for: once the sentinel, ended later by another
    // agent, has been killed, a SIGTERM or SIGKILL meant for the first id would have arrived.
    auto other = makeAgent();
    record(other.get(), sentinel);
    other->killApp();
    QTRY_VERIFY_WITH_TIMEOUT(reaped(sentinel), 4 * DetachedProcess::KillDelayMs);
    QVERIFY(!QFile::exists(recordOf(name)));
    QVERIFY(ProcessIdentity::startTime(pid) != 0);
}

// Each agent thread ends its own players at the same time; every one is killed in the end, and no
// call waits for its player.
void PlayerTerminationTest::bothAgentThreadsAtOnce()
{
    const int perThread = 4;
    QList<qint64> pids;
    for (int i = 0; i < 2 * perThread; ++i) {
        pids << startPlayer(QStringLiteral("player%1").arg(i), Ignores);
        QVERIFY(pids.last() != 0);
    }
    // Agents are made where the application makes them, on the main thread.
    std::vector<std::unique_ptr<TovanaAgent>> agents;
    for (qint64 pid : qAsConst(pids)) {
        agents.push_back(makeAgent());
        record(agents.back().get(), pid);
    }
    QAtomicInt slowCalls(0);
    auto endPlayers = [&agents, &slowCalls](int first) {
        for (int i = first; i < first + perThread; ++i) {
            QElapsedTimer clock;
            clock.start();
            agents.at(size_t(i))->killApp();
            if (clock.elapsed() >= ReturnsAtOnceMs)
                slowCalls.ref();
        }
    };
    std::unique_ptr<QThread> one(QThread::create(endPlayers, 0));
    std::unique_ptr<QThread> two(QThread::create(endPlayers, perThread));
    one->start();
    two->start();
    QVERIFY(one->wait(10000) && two->wait(10000));

    QCOMPARE(slowCalls.loadRelaxed(), 0);
    for (qint64 pid : qAsConst(pids))
        QTRY_VERIFY_WITH_TIMEOUT(reaped(pid), 4 * DetachedProcess::KillDelayMs);
}

QTEST_GUILESS_MAIN(PlayerTerminationTest)
#include "tst_playertermination.moc"
