// Unit tests of the player launcher: what a started program receives, and the debug line.
#include "TovanaAgentApplication.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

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

} // namespace

class LauncherTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void startsWithExactArguments_data();
    void startsWithExactArguments();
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
}

void LauncherTest::failedStartKeepsPid_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("create");
    QTest::addRow("missing path") << QStringLiteral("missing/Player") << false;
    QTest::addRow("not executable") << QStringLiteral("plain file") << true;
}

void LauncherTest::failedStartKeepsPid()
{
    QFETCH(QString, name);
    QFETCH(bool, create);
    const QString path = m_dir.filePath(name);
    if (create) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nexit 0\n");
    }
    qint64 pid = 4242;

    QVERIFY(!TovanaAgentApplication::open_player(path.toStdString(), {"x"}, &pid));

    QCOMPARE(pid, qint64(4242));
    QCOMPARE(lastDebugLine(), QStringLiteral("m_bDebugMode: false CMD_CLIENT: ") + path + QStringLiteral("   x "));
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
