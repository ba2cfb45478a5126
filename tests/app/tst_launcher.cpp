// Unit tests of the player launcher: what a started program receives and inherits, that it is
// reaped once it ends, and the debug line.
#include "TovanaAgentApplication.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

QMutex g_linesLock;
QStringList g_lines;

void collectDebugLine(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        return;
    QMutexLocker locker(&g_linesLock);
    g_lines << message;
}

std::vector<std::string> toStd(const QStringList &list)
{
    std::vector<std::string> result;
    for (const QString &item : list)
        result.push_back(item.toStdString());
    return result;
}

// Gone from the process table: ended and reaped, not a zombie.
bool reaped(qint64 pid)
{
    return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// The open descriptors of a process, from /proc.
QList<int> descriptors(qint64 pid)
{
    QList<int> result;
    const QStringList names = QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    for (const QString &name : names)
        result << name.toInt();
    std::sort(result.begin(), result.end());
    return result;
}

// Fields of /proc/<pid>/stat after the command name: state, parent, process group, session, ...
QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
}

// One line of /proc/<pid>/status, such as "SigBlk", without its name.
QByteArray statusLine(qint64 pid, const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return QByteArray();
}

QByteArray environmentOf(qint64 pid)
{
    QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
    return environment.open(QIODevice::ReadOnly) ? environment.readAll() : QByteArray();
}

} // namespace

class LauncherTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void startsWithExactArguments_data();
    void startsWithExactArguments();
    void inheritsOnlyWhatItShould();
    void failedStartKeepsPid_data();
    void failedStartKeepsPid();
    void debugLineDiffersOnlyInMode();

private:
    // A fake player that records its process id, working directory and arguments, then ends.
    QString makePlayer(const QString &name);
    QStringList launchAndRead(const QString &player, const QStringList &arguments, qint64 *pid);
    QString lastDebugLine();

    QTemporaryDir m_dir;
    QString m_record;
    QString m_savedCurrent;
};

void LauncherTest::init()
{
    QVERIFY(m_dir.isValid());
    m_record = m_dir.filePath(QStringLiteral("record.txt"));
    QFile::remove(m_record);
    m_savedCurrent = QDir::currentPath();
    {
        QMutexLocker locker(&g_linesLock);
        g_lines.clear();
    }
    qInstallMessageHandler(collectDebugLine);
    TovanaAgentApplication::m_bDebugMode = false;
}

void LauncherTest::cleanup()
{
    qInstallMessageHandler(nullptr);
    QDir::setCurrent(m_savedCurrent);
}

QString LauncherTest::makePlayer(const QString &name)
{
    const QString path = m_dir.filePath(name);
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    // Written to a side file and renamed, so the test never reads half a record.
    script.write("#!/bin/sh\nout='" + m_record.toUtf8() + "'\n"
                 "{ echo \"$$\"; pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                 "mv \"$out.tmp\" \"$out\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QStringList LauncherTest::launchAndRead(const QString &player, const QStringList &arguments, qint64 *pid)
{
    if (!TovanaAgentApplication::open_player(player.toStdString(), toStd(arguments), pid))
        return {QStringLiteral("<not started>")};
    if (!QTest::qWaitFor([this] { return QFile::exists(m_record); }, 10000))
        return {QStringLiteral("<no record>")};
    QFile record(m_record);
    if (!record.open(QIODevice::ReadOnly))
        return {QStringLiteral("<unreadable>")};
    return QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'));
}

QString LauncherTest::lastDebugLine()
{
    QMutexLocker locker(&g_linesLock);
    return g_lines.isEmpty() ? QString() : g_lines.constLast();
}

void LauncherTest::startsWithExactArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addRow("argument with a space") << QStringList{QStringLiteral("a"), QStringLiteral("b c")};
    QTest::addRow("empty list") << QStringList();
    QTest::addRow("shell characters and UTF-8")
        << QStringList{QStringLiteral("$HOME;`id` \"q\" 'x'"), QStringLiteral("Ünïcödé ✓"), QStringLiteral("*")};
    QTest::addRow("empty argument") << QStringList{QString(), QStringLiteral("--fullscreen")};
}

void LauncherTest::startsWithExactArguments()
{
    QFETCH(QStringList, arguments);
    const QString player = makePlayer(QStringLiteral("Fake Player"));
    QDir::setCurrent(m_dir.path()); // the player runs where the helper runs
    qint64 pid = 0;

    QStringList record = launchAndRead(player, arguments, &pid);

    QVERIFY2(record.size() >= 2, qPrintable(record.join(QLatin1Char('|'))));
    QCOMPARE(record.takeFirst(), QString::number(pid));
    QCOMPARE(record.takeFirst(), QDir(m_dir.path()).canonicalPath());
    QCOMPARE(record.takeLast(), QString()); // the record ends with a line feed
    QCOMPARE(record, arguments);
    // The player ended after writing its record; nothing of it stays behind.
    QTRY_VERIFY(reaped(pid));
}

// The caller holds descriptors that are not close-on-exec, ignores SIGPIPE and blocks SIGUSR1 in
// its thread (as libraries and agent threads may): none of this reaches the player.
void LauncherTest::inheritsOnlyWhatItShould()
{
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    QVERIFY(!sleep.isEmpty());
    const int file = ::open(QFile::encodeName(m_dir.path()).constData(), O_RDONLY);
    int pipe[2] = {-1, -1};
    QVERIFY(file >= 0 && ::pipe(pipe) == 0);
    sigset_t usr1, savedMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &savedMask);
    const sighandler_t savedPipe = ::signal(SIGPIPE, SIG_IGN);
    qputenv("KESTRUNE_LAUNCHER_PROBE", "Ünïcödé value");
    qint64 pid = 0;

    const bool started = TovanaAgentApplication::open_player(sleep.toStdString(), {"30"}, &pid);

    qunsetenv("KESTRUNE_LAUNCHER_PROBE");
    ::signal(SIGPIPE, savedPipe);
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    for (int fd : {file, pipe[0], pipe[1]})
        ::close(fd);
    QVERIFY(started);
    QList<int> standard;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            standard << fd;
    }
    // Waited for, because the program's own start-up opens and closes files for a moment; an
    // inherited descriptor would stay.
    QTRY_COMPARE(descriptors(pid), standard);
    const QList<QByteArray> stat = statFields(pid);
    QVERIFY(stat.size() > 3);
    QCOMPARE(stat.at(3).toLongLong(), pid); // session
    QCOMPARE(stat.at(2).toLongLong(), pid); // process group
    QCOMPARE(statusLine(pid, "SigBlk"), QByteArray("0000000000000000"));
    // Only SIGPIPE is looked at: glibc's posix_spawn leaves its own two reserved real-time signals
    // ignored, which a glibc program sets up for itself when it uses them.
    bool ok = false;
    const qulonglong ignored = statusLine(pid, "SigIgn").toULongLong(&ok, 16);
    QVERIFY(ok);
    QCOMPARE(ignored & (1ull << (SIGPIPE - 1)), 0ull);
    // The kernel fills in the new program's environment a moment after the start has returned.
    QTRY_VERIFY(environmentOf(pid).split('\0').contains(QByteArray("KESTRUNE_LAUNCHER_PROBE=Ünïcödé value")));

    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QTRY_VERIFY(reaped(pid));
}

void LauncherTest::failedStartKeepsPid_data()
{
    QTest::addColumn<QString>("program");   // as handed to the launcher; relative to the test folder
    QTest::addColumn<QString>("create");    // what lies at that path: nothing, file, script, folder
    QTest::addRow("missing path") << QStringLiteral("missing/Player") << QString();
    QTest::addRow("not executable") << QStringLiteral("plain file") << QStringLiteral("file");
    QTest::addRow("no interpreter line") << QStringLiteral("bare script") << QStringLiteral("script");
    QTest::addRow("a folder") << QStringLiteral("Player.app") << QStringLiteral("folder");
    // A bare name is a path relative to the working directory, never looked up in PATH.
    QTest::addRow("bare name of a program in PATH") << QStringLiteral("sh") << QString();
}

void LauncherTest::failedStartKeepsPid()
{
    QFETCH(QString, program);
    QFETCH(QString, create);
    QDir::setCurrent(m_dir.path());
    const QString path = m_dir.filePath(program);
    if (create == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (!create.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(create == QLatin1String("file") ? "#!/bin/sh\nexit 0\n" : "exit 0\n");
        file.close();
        if (create == QLatin1String("script"))
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    if (program == QLatin1String("sh"))
        QVERIFY(!QStandardPaths::findExecutable(program).isEmpty());
    const QString given = program.contains(QLatin1Char('/')) || !create.isEmpty() ? path : program;
    qint64 pid = 4242;

    QVERIFY(!TovanaAgentApplication::open_player(given.toStdString(), {"x"}, &pid));

    QCOMPARE(pid, qint64(4242));
    QCOMPARE(lastDebugLine(), QStringLiteral("m_bDebugMode: false CMD_CLIENT: ") + given + QStringLiteral("   x "));
}

void LauncherTest::debugLineDiffersOnlyInMode()
{
    const QString path = m_dir.filePath(QStringLiteral("missing"));
    const std::vector<std::string> arguments{"a", "b c"};
    qint64 pid = 0;

    TovanaAgentApplication::m_bDebugMode = false;
    TovanaAgentApplication::open_player(path.toStdString(), arguments, &pid);
    const QString off = lastDebugLine();
    TovanaAgentApplication::m_bDebugMode = true;
    TovanaAgentApplication::open_player(path.toStdString(), arguments, &pid);
    const QString on = lastDebugLine();

    QCOMPARE(off, QStringLiteral("m_bDebugMode: false CMD_CLIENT: ") + path + QStringLiteral("   a b c "));
    QCOMPARE(on, QString(off).replace(QStringLiteral(": false "), QStringLiteral(": true ")));
}

QTEST_GUILESS_MAIN(LauncherTest)
#include "tst_launcher.moc"
