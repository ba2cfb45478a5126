// The system-wide registry of installed services, written by the recorder's "-i" and "-u" into
// the real settings store; the store's file is saved first and put back afterwards.
#include "RecorderFixture.h"

#include <QCoreApplication>
#include <QSettings>
#include <QtTest>

namespace {

// The name has to match the one written into the expected messages and read back by entry();
// uninstall also stores "Registry Testing", which shares this name as a prefix.
const QString ServiceName = QStringLiteral("Registry Test");
const QString Description = QStringLiteral("Records what the framework calls.");

// True only when the program finishes within 10 seconds, exits normally and returns 0. A program
// that cannot start also gives false, because waitForFinished fails. Its output is never read.
bool runQuietly(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

} // namespace

class TestServiceRegistry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void installTwice();
    void installedPath_data();
    void installedPath();
    void uninstall();
    void unwritableStore_data();
    void unwritableStore();

private:
    QVariantMap entry() const;

    // Taken in initTestCase and held for the whole run. It is released only when the test object
    // is destroyed.
    std::unique_ptr<ServiceTest::MachineLock> m_lock;
    QString m_storePath;
    // init takes this snapshot before every test function and data row, and cleanup puts it back.
    // Without the file, cleanup deletes the store instead of rewriting it.
    bool m_storeExisted = false;
    QByteArray m_storeBytes;
    QFile::Permissions m_storePermissions;
};

void TestServiceRegistry::initTestCase()
{
    // The store exists once per machine; test runs from other build folders wait their turn.
    m_lock.reset(new ServiceTest::MachineLock(QStringLiteral("registry")));
    QVERIFY2(m_lock->acquired(), "another test run holds the settings store too long");
    // entry() and the tests open the same scope and organization, so they read the same file the
    // recorder writes.
    m_storePath = QSettings(QSettings::SystemScope, QStringLiteral("QtSoftware")).fileName();
    const QFileInfo folder(QFileInfo(m_storePath).path());
    // Restoring or deleting the store needs write access to its folder. A skip in initTestCase
    // skips every test in the class.
    if (!folder.isWritable())
        QSKIP("the system-wide settings folder is not writable here; run as root");
}

void TestServiceRegistry::init()
{
    // When the store does not exist, m_storeBytes keeps the previous value. cleanup never uses it
    // in that case.
    QFile store(m_storePath);
    m_storeExisted = store.exists();
    if (m_storeExisted) {
        QVERIFY(store.open(QIODevice::ReadOnly));
        m_storeBytes = store.readAll();
        m_storePermissions = store.permissions();
    }
}

void TestServiceRegistry::cleanup()
{
    // The immutable flag set by unwritableStore must be cleared first, or the rewrite and removal
    // below would fail. The result is ignored because most tests never set the flag.
    runQuietly(QStringLiteral("chattr"), { QStringLiteral("-i"), m_storePath });
    if (m_storeExisted) {
        QFile store(m_storePath);
        QVERIFY(store.open(QIODevice::WriteOnly | QIODevice::Truncate));
        store.write(m_storeBytes);
        store.close();
        // Permissions are set again after the rewrite, so the store keeps the mode it had before
        // the test.
        store.setPermissions(m_storePermissions);
    } else {
        QFile::remove(m_storePath);
    }
    // Also removes the lock file QSettings keeps beside the store.
    QFile::remove(m_storePath + QStringLiteral(".lock"));
}

QVariantMap TestServiceRegistry::entry() const
{
    // A fresh QSettings on every call reads what the recorder process has written to disk. The
    // result holds only the direct keys of services/<ServiceName>, and it is empty when nothing is
    // installed.
    QSettings settings(QSettings::SystemScope, QStringLiteral("QtSoftware"));
    settings.beginGroup(QStringLiteral("services"));
    settings.beginGroup(ServiceName);
    QVariantMap result;
    const QStringList keys = settings.childKeys();
    for (const QString &key : keys)
        result.insert(key, settings.value(key));
    return result;
}

void TestServiceRegistry::installTwice()
{
    RecorderFixture fixture(ServiceName, QStringLiteral("registrytest"));
    const ServiceTest::Result first = fixture.run({ QStringLiteral("-i") });
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(first.out, "The service Registry Test has been installed under: "
                            + RecorderFixture::program().toLatin1() + "\n");
    QCOMPARE(entry().value("path").toString(), RecorderFixture::program());
    QCOMPARE(entry().value("description").toString(), Description);
    QCOMPARE(entry().value("automaticStartup").toInt(), 1);

    // Raw bytes taken after the first install, so the second install can be shown to rewrite
    // nothing.
    QFile store(m_storePath);
    QVERIFY(store.open(QIODevice::ReadOnly));
    const QByteArray before = store.readAll();
    store.close();
    // The long option is given here. Installing an installed service still exits 0, but it reports
    // on standard error.
    const ServiceTest::Result second = fixture.run({ QStringLiteral("-install") });
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.err, QByteArray("The service Registry Test is already installed\n"));
    QVERIFY(store.open(QIODevice::ReadOnly));
    QCOMPARE(store.readAll(), before);

    const ServiceTest::Result version = fixture.run({ QStringLiteral("-v") });
    QVERIFY(version.out.endsWith("is installed and not running\n\n"));
}

void TestServiceRegistry::installedPath_data()
{
    QTest::addColumn<QString>("shellCommand");
    QTest::addColumn<bool>("fromParentFolder");

    // For a program at /build/tests/recorder, name is "recorder" and folderName is "tests".
    const QString name = QFileInfo(RecorderFixture::program()).fileName();
    const QString folderName = QFileInfo(QFileInfo(RecorderFixture::program()).path()).fileName();
    // Rows with fromParentFolder true run from the folder above the program's folder. A relative
    // or bare name in them cannot resolve to the working folder itself.
    QTest::addRow("absolute path") << RecorderFixture::program() + " -i" << false;
    QTest::addRow("relative path from another folder") << folderName + "/" + name + " -i" << true;
    QTest::addRow("bare name found on PATH") << name + " -i" << true;
    QTest::addRow("account and password ignored") << RecorderFixture::program() + " -i someone secret"
                                                  << false;
}

void TestServiceRegistry::installedPath()
{
    QFETCH(QString, shellCommand);
    QFETCH(bool, fromParentFolder);

    RecorderFixture fixture(ServiceName, QStringLiteral("registrytest"));
    const QString folder = QFileInfo(RecorderFixture::program()).path();
    // The empty entry between the two colons stands for the current folder in POSIX path search.
    // The lookup has to pass over it and the missing folder before it finds the program's folder.
    fixture.environment().insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent::") + folder
                                 + QStringLiteral(":/usr/bin:/bin"));
    // The working folder for the absolute-path rows. It holds no program, so the stored path
    // cannot come from it.
    QTemporaryDir elsewhere;
    // The shell passes argument 0 exactly as written.
    const ServiceTest::Result result = ServiceTest::run(
        QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("exec ") + shellCommand },
        fixture.environment(), fromParentFolder ? QFileInfo(folder).path() : elsewhere.path());
    QCOMPARE(result.exitCode, 0);
    const QVariantMap stored = entry();
    // QVariantMap keys come out sorted. This checks that exactly these three were stored, and no
    // account or password.
    QCOMPARE(stored.keys(), (QStringList { "automaticStartup", "description", "path" }));
    QCOMPARE(stored.value("path").toString(), RecorderFixture::program());
    QCOMPARE(stored.value("description").toString(), Description);
    QCOMPARE(stored.value("automaticStartup").toInt(), 1);
}

void TestServiceRegistry::uninstall()
{
    RecorderFixture fixture(ServiceName, QStringLiteral("registrytest"));
    const ServiceTest::Result absent = fixture.run({ QStringLiteral("-u") });
    QCOMPARE(absent.exitCode, 0);
    // Uninstalling a service that is not installed exits 0, with the message on standard error.
    QCOMPARE(absent.err, QByteArray("The service Registry Test is not installed\n"));

    {
        // The scope ends before the recorder runs, so the QSettings destructor has already written
        // both entries to disk.
        QSettings settings(QSettings::SystemScope, QStringLiteral("QtSoftware"));
        settings.setValue(QStringLiteral("services/Other Service/path"), QStringLiteral("/opt/other"));
        settings.setValue(QStringLiteral("services/Registry Testing/path"), QStringLiteral("/opt/near"));
    }
    QCOMPARE(fixture.run({ QStringLiteral("-i") }).exitCode, 0);
    const ServiceTest::Result removed = fixture.run({ QStringLiteral("-uninstall") });
    QCOMPARE(removed.exitCode, 0);
    QCOMPARE(removed.out, QByteArray("The service Registry Test has been uninstalled.\n"));

    QSettings settings(QSettings::SystemScope, QStringLiteral("QtSoftware"));
    settings.beginGroup(QStringLiteral("services"));
    // Only the exact group is gone. The next lines show that the neighbour sharing its prefix is
    // kept.
    QVERIFY(!settings.childGroups().contains(ServiceName));
    QCOMPARE(settings.value(QStringLiteral("Other Service/path")).toString(), QStringLiteral("/opt/other"));
    QCOMPARE(settings.value(QStringLiteral("Registry Testing/path")).toString(), QStringLiteral("/opt/near"));
}

void TestServiceRegistry::unwritableStore_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("message");

    // %1 is replaced with the store's path in unwritableStore.
    QTest::addRow("install") << "-i"
                             << QByteArray("Cannot install \"Registry Test\". Cannot write to: %1. Check permissions.\n"
                                           "The service Registry Test could not be installed\n");
    QTest::addRow("uninstall") << "-u"
                               << QByteArray("Cannot uninstall \"Registry Test\". Cannot write to: %1. Check permissions.\n"
                                             "The service Registry Test could not be uninstalled\n");
}

void TestServiceRegistry::unwritableStore()
{
    QFETCH(QString, option);
    QFETCH(QByteArray, message);

    RecorderFixture fixture(ServiceName, QStringLiteral("registrytest"));
    // For -u an entry is installed first, so there is something to remove. For -i an unrelated
    // entry is written, so that the store file exists for chattr.
    if (option == QLatin1String("-u"))
        QCOMPARE(fixture.run({ QStringLiteral("-i") }).exitCode, 0);
    else
        QSettings(QSettings::SystemScope, QStringLiteral("QtSoftware")).setValue(QStringLiteral("services/Other Service/path"), QStringLiteral("/opt/other"));
    QVERIFY(QFileInfo::exists(m_storePath));
    // Even the superuser cannot replace an immutable file.
    if (!runQuietly(QStringLiteral("chattr"), { QStringLiteral("+i"), m_storePath }))
        QSKIP("cannot make the settings file immutable here (chattr +i failed)");
    QFile store(m_storePath);
    QVERIFY(store.open(QIODevice::ReadOnly));
    const QByteArray before = store.readAll();
    store.close();

    const ServiceTest::Result result = fixture.run({ option });
    // Both failing options end with exit code 255.
    QCOMPARE(result.exitCode, 255);
    QCOMPARE(QString::fromLatin1(result.err), QString::fromLatin1(message).arg(m_storePath));
    QVERIFY(store.open(QIODevice::ReadOnly));
    // The immutable file must be byte for byte what it was before the run.
    QCOMPARE(store.readAll(), before);
}

QTEST_GUILESS_MAIN(TestServiceRegistry)
#include "tst_serviceregistry.moc"
