// Tests of the player catalogue: the bundle paths, which bundles count as installed, sharing,
// and ending only the player that an agent started.
#include "TovanaAgent.h"
#include "ProcessIdentity.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

// The helpers below read and set TovanaAgent's members directly; the catalogue map is static, so
// every test shares it.
class CatalogueTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void bundlePaths_data();
    void bundlePaths();
    void playerExist_data();
    void playerExist();
    void refillWhileOthersRead();
    void killApp_data();
    void killApp();

private:
    static void makeBundle(const QString &root, const QString &bundle, bool receipt);
    // Every test expects 2 here: the catalogue holds the vlc and elmedia keys only, whatever is
    // looked up or installed.
    static size_t entries() { return TovanaAgent::m_mapPlayerPath.size(); }
    static void record(TovanaAgent *agent, qint64 pid, quint64 startTime)
    {
        agent->m_playerPid = pid;
        agent->m_playerStartTime = startTime;
    }
    static qint64 recordedPid(const TovanaAgent &agent) { return agent.m_playerPid; }
};

// A fake application bundle: <root>/<bundle>.app/Contents/MacOS/<bundle>, optionally with the
// store receipt that marks a Mac App Store copy.
void CatalogueTest::makeBundle(const QString &root, const QString &bundle, bool receipt)
{
    const QString contents = root + "/" + bundle + ".app/Contents";
    QVERIFY(QDir().mkpath(contents + "/MacOS"));
    QFile executable(contents + "/MacOS/" + bundle);
    QVERIFY(executable.open(QIODevice::WriteOnly));
    executable.write("#!/bin/sh\nexit 0\n");
    executable.close();
    // Owner-only execute permission is enough for the agent to see a runnable bundle.
    QVERIFY(executable.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (receipt) {
        QVERIFY(QDir().mkpath(contents + "/_MASReceipt"));
        QFile file(contents + "/_MASReceipt/receipt");
        // Opening the file creates it empty; its content does not matter, only that it exists, and
        // it closes when it leaves scope.
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
}

void CatalogueTest::cleanup()
{
    // Runs after each test row, so a root set by one row cannot reach the next, above all the
    // "default root" row, which needs the variable unset.
    qunsetenv("KESTRUNE_APPLICATIONS_DIR");
}

void CatalogueTest::bundlePaths_data()
{
    QTest::addColumn<QString>("root");       // KESTRUNE_APPLICATIONS_DIR, empty for unset
    QTest::addColumn<QString>("expected");   // the bundles' root the paths must start with

    QTest::addRow("applications root set") << "/srv/Apps" << "/srv/Apps";
#if defined(Q_OS_MACOS)
    QTest::addRow("default root") << "" << "/Applications";
#endif
}

void CatalogueTest::bundlePaths()
{
    QFETCH(QString, root);
    QFETCH(QString, expected);

    // An empty root leaves the variable unset, which cleanup ensures after the previous row.
    if (!root.isEmpty())
        qputenv("KESTRUNE_APPLICATIONS_DIR", root.toLocal8Bit());
    // The catalogue is built from the variable, so it is rebuilt only after the variable is set.
    TovanaAgent::updatePath();
    // A path is root, bundle name and executable: "/srv/Apps/VLC.app/Contents/MacOS/VLC" for the
    // first row.
    QCOMPARE(TovanaAgent::playerPath("vlc"), (expected + "/VLC.app/Contents/MacOS/VLC").toStdString());
    QCOMPARE(TovanaAgent::playerPath("elmedia"),
             (expected + "/Elmedia Player.app/Contents/MacOS/Elmedia Player").toStdString());
    // A key outside the catalogue gives an empty path and adds no entry, as the count below shows.
    QCOMPARE(TovanaAgent::playerPath("potplayer"), std::string());
    QCOMPARE(entries(), size_t(2));
}

void CatalogueTest::playerExist_data()
{
    QTest::addColumn<QString>("bundle");     // the bundle to create, empty for none
    QTest::addColumn<QString>("location");   // "root" (the catalogue's root) or "elsewhere"
    QTest::addColumn<bool>("receipt");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("exists");

    QTest::addRow("vlc installed") << "VLC" << "root" << false << QByteArray("vlc") << true;
    QTest::addRow("vlc from the store") << "VLC" << "root" << true << QByteArray("vlc") << false;
    QTest::addRow("vlc elsewhere") << "VLC" << "elsewhere" << false << QByteArray("vlc") << false;
    QTest::addRow("vlc missing") << "" << "root" << false << QByteArray("vlc") << false;
    QTest::addRow("elmedia installed") << "Elmedia Player" << "root" << false << QByteArray("elmedia") << true;
    QTest::addRow("elmedia from the store") << "Elmedia Player" << "root" << true << QByteArray("elmedia") << false;
    QTest::addRow("vlc bundle does not make elmedia") << "VLC" << "root" << false << QByteArray("elmedia") << false;
    // A PotPlayer bundle is created, but potplayer has no catalogue entry, so it never counts.
    QTest::addRow("potplayer never") << "PotPlayer" << "root" << false << QByteArray("potplayer") << false;
    // Keys match exactly: the empty, the upper-case and the unknown key all give false while a VLC
    // bundle exists.
    QTest::addRow("empty key") << "VLC" << "root" << false << QByteArray("") << false;
    QTest::addRow("other case") << "VLC" << "root" << false << QByteArray("VLC") << false;
    QTest::addRow("unknown key") << "VLC" << "root" << false << QByteArray("mplayer") << false;
}

void CatalogueTest::playerExist()
{
    QFETCH(QString, bundle);
    QFETCH(QString, location);
    QFETCH(bool, receipt);
    QFETCH(QByteArray, key);
    QFETCH(bool, exists);

    // The directory and the bundles in it are removed when this object leaves scope.
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QString root = temporary.path() + "/Applications";
    QVERIFY(QDir().mkpath(root));
    if (!bundle.isEmpty())
        makeBundle(location == "root" ? root : temporary.path() + "/elsewhere", bundle, receipt);
    qputenv("KESTRUNE_APPLICATIONS_DIR", root.toLocal8Bit());
    TovanaAgent::updatePath();

    QCOMPARE(TovanaAgent::getPlayerExist(key.toStdString()), exists);
    // A path exists for exactly the two catalogue keys, whether or not a bundle was created.
    QCOMPARE(TovanaAgent::playerPath(key.toStdString()).empty(), key != "vlc" && key != "elmedia");
    QCOMPARE(entries(), size_t(2));
}

// One thread refills the catalogue while another looks players up, as the two agent threads do.
void CatalogueTest::refillWhileOthersRead()
{
    // A fixed root keeps the expected path the same across every refill.
    qputenv("KESTRUNE_APPLICATIONS_DIR", "/Applications");
    TovanaAgent::updatePath();
    std::atomic_bool stop(false);
    // The lambda runs once the thread starts; stop is atomic because both threads use it.
    QThread *refiller = QThread::create([&stop] {
        while (!stop)
            TovanaAgent::updatePath();
    });
    refiller->start();
    // Each lookup made during a refill must see a complete entry, never an empty or half-built
    // catalogue.
    for (int i = 0; i < 20000; ++i) {
        QCOMPARE(TovanaAgent::playerPath("vlc"), std::string("/Applications/VLC.app/Contents/MacOS/VLC"));
        QCOMPARE(TovanaAgent::playerPath("potplayer"), std::string());
    }
    stop = true;
    refiller->wait();
    // wait() returns only after the loop has seen stop, so the thread is finished before it is
    // deleted.
    delete refiller;
    // After many refills the count is still 2, so a refill replaces the entries rather than adding
    // to them.
    QCOMPARE(entries(), size_t(2));
}

void CatalogueTest::killApp_data()
{
    QTest::addColumn<QString>("recorded"); // what the agent knows of the running player
    QTest::addColumn<bool>("killed");

    QTest::addRow("the player it started") << "pid and start time" << true;
    QTest::addRow("the id now names another process") << "pid, other start time" << false;
    QTest::addRow("no start time recorded") << "pid only" << false;
    QTest::addRow("no player started") << "nothing" << false;
}

// The player is a real process; the agent's record of it is set as the Play command leaves it.
void CatalogueTest::killApp()
{
    QFETCH(QString, recorded);
    QFETCH(bool, killed);

    // The sentinel is a second process used only in the rows where nothing may be killed, to show
    // that no kill was sent.
    QProcess player, sentinel;
    player.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    sentinel.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(player.waitForStarted() && sentinel.waitForStarted());
    const qint64 pid = player.processId();
    // The start time tells this process apart from a later one given the same id; zero would mean
    // it could not be read.
    const quint64 startTime = ProcessIdentity::startTime(pid);
    QVERIFY(startTime != 0);

    {
        // The agent lives in this block, so it is destroyed before the processes are ended below.
        TovanaAgent agent(0, std::string(), std::string(), std::string());
        if (recorded == "pid and start time")
            record(&agent, pid, startTime);
        else if (recorded == "pid, other start time")
            record(&agent, pid, startTime + 1);
        else if (recorded == "pid only")
            record(&agent, pid, 0);
        agent.killApp();

        if (killed) {
            QTRY_COMPARE(player.state(), QProcess::NotRunning);
            // CrashExit shows that a signal ended the process rather than a normal exit.
            QCOMPARE(player.exitStatus(), QProcess::CrashExit);
            // After a kill the agent still records the player's id.
            QCOMPARE(recordedPid(agent), pid);
        } else {
            // A refused kill clears the record; in the "nothing" row it was never set.
            QCOMPARE(recordedPid(agent), qint64(0));
            // Another agent ends its own player; a kill started for ours would have ended it by then.
            TovanaAgent other(0, std::string(), std::string(), std::string());
            // The sentinel is recorded with its true start time, so the other agent is allowed to
            // end it.
            record(&other, sentinel.processId(), ProcessIdentity::startTime(sentinel.processId()));
            other.killApp();
            QTRY_COMPARE(sentinel.state(), QProcess::NotRunning);
            // The player still runs, so our agent never sent it a kill.
            QCOMPARE(player.state(), QProcess::Running);
        }
    }
    // Both processes are ended in every row so no sleep outlives the test, and waitForFinished
    // collects them.
    player.kill();
    sentinel.kill();
    player.waitForFinished();
    sentinel.waitForFinished();
}

// An application object is created because QProcess and the QTRY waits run on events.
QTEST_GUILESS_MAIN(CatalogueTest)
#include "tst_catalogue.moc"
