// Tests of the choice of the TLS pair: next to the executable, the user's own pair, and the
// user's key that is not private enough to be used without a pass phrase.
#include "TlsFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

class TlsFilesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void locate_data();
    void locate();

private:
    static void write(const QString &path, QFile::Permissions permissions);
};

void TlsFilesTest::write(const QString &path, QFile::Permissions permissions)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("-----BEGIN PLACEHOLDER-----\n");
    file.close();
    QVERIFY(file.setPermissions(permissions));
}

void TlsFilesTest::locate_data()
{
    // Files present: "app.crt", "app.key" next to the executable; "user.crt", "user.key" in the
    // user's folder, the key owner-only unless the row says otherwise with "user.key:<mode>"
    // ("group", "others", "foreign" for a key of another user, "folder" for a directory).
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("userPair"); // else the pair next to the executable

    QTest::addRow("pair next to the executable") << QStringList{"app.crt", "app.key"} << false;
    QTest::addRow("no pair anywhere") << QStringList{} << false;
    QTest::addRow("the user's pair") << QStringList{"user.crt", "user.key"} << true;
    QTest::addRow("both: the executable's wins") << QStringList{"app.crt", "app.key", "user.crt", "user.key"} << false;
    QTest::addRow("certificate alone next to the executable")
        << QStringList{"app.crt", "user.crt", "user.key"} << false;
    QTest::addRow("key alone next to the executable") << QStringList{"app.key", "user.crt", "user.key"} << false;
    QTest::addRow("user certificate missing") << QStringList{"user.key"} << false;
    QTest::addRow("user key missing") << QStringList{"user.crt"} << false;
    QTest::addRow("user key readable by the group") << QStringList{"user.crt", "user.key:group"} << false;
    QTest::addRow("user key readable by others") << QStringList{"user.crt", "user.key:others"} << false;
    QTest::addRow("user key is a folder") << QStringList{"user.crt", "user.key:folder"} << false;
    QTest::addRow("user key of another user") << QStringList{"user.crt", "user.key:foreign"} << false;
}

void TlsFilesTest::locate()
{
    QFETCH(QStringList, files);
    QFETCH(bool, userPair);

    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QString app = temporary.path() + "/app";
    const QString user = temporary.path() + "/user";
    QVERIFY(QDir().mkpath(app) && QDir().mkpath(user));
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    for (const QString &entry : files) {
        const QString name = entry.section(':', 0, 0);
        const QString mode = entry.section(':', 1);
        const QString path = (name.startsWith("app") ? app : user) + "/server." + name.section('.', 1);
        if (mode == "folder") {
            QVERIFY(QDir().mkpath(path));
            continue;
        }
        QFile::Permissions permissions = ownerOnly;
        if (mode == "group")
            permissions |= QFile::ReadGroup;
        else if (mode == "others")
            permissions |= QFile::ReadOther;
        write(path, permissions);
        if (mode == "foreign") {
            if (::geteuid() != 0)
                QSKIP("giving a file to another user needs root");
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        }
    }

    const TlsFiles chosen = TlsFiles::locate(app, user);
    const QString folder = userPair ? user : app;
    QCOMPARE(chosen.certificateFile(), folder + "/server.crt");
    QCOMPARE(chosen.keyFile(), folder + "/server.key");
    QCOMPARE(chosen.origin(), userPair ? TlsFiles::UserFolder : TlsFiles::NextToExecutable);
    QCOMPARE(chosen.needsPassPhrase(), !userPair);
}

QTEST_GUILESS_MAIN(TlsFilesTest)
#include "tst_tlsfiles.moc"
