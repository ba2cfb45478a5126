// Tests of the catalogue on Linux: which place wins when VLC lies on the search path, in the
// Flatpak exports or in the Snap folder, what counts as installed there, and the bundle root
// that overrides them all.
#include "PlayerSearch.h"
#include "TovanaAgent.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

class CatalogueLinuxTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void searchOrder_data();
    void searchOrder();
    void catalogue_data();
    void catalogue();

private:
    // Places a "vlc" of the given kind at path: "exec", "plain" (not executable), "dir",
    // "link" (a symbolic link to an executable elsewhere), "dangling" (a link to nothing).
    static void place(const QString &path, const QString &kind);

    QByteArray m_savedPath;
    QByteArray m_savedDataHome;
    QString m_savedFolder;
};

void CatalogueLinuxTest::initTestCase()
{
    m_savedPath = qgetenv("PATH");
    m_savedDataHome = qgetenv("XDG_DATA_HOME");
    m_savedFolder = QDir::currentPath();
}

void CatalogueLinuxTest::cleanup()
{
    qputenv("PATH", m_savedPath);
    if (m_savedDataHome.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", m_savedDataHome);
    qunsetenv("KESTRUNE_APPLICATIONS_DIR");
    QDir::setCurrent(m_savedFolder);
}

void CatalogueLinuxTest::place(const QString &path, const QString &kind)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    if (kind == "dir") {
        QVERIFY(QDir().mkpath(path));
        return;
    }
    if (kind == "link" || kind == "dangling") {
        const QString target = QFileInfo(path).path() + "/.target-of-" + QFileInfo(path).fileName();
        if (kind == "link")
            place(target, "exec");
        QVERIFY(QFile::link(target, path));
        return;
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nexit 0\n");
    file.close();
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (kind == "exec")
        permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    QVERIFY(file.setPermissions(permissions));
}

void CatalogueLinuxTest::searchOrder_data()
{
    // Places: "path1", "path2" (folders of PATH, in that order), "relative" (a PATH entry relative
    // to the working folder), "flatpak" (system-wide exports), "user-flatpak" (the user's exports),
    // "snap". Each row lists place=kind pairs and the place whose file must be found.
    QTest::addColumn<QStringList>("placed");
    QTest::addColumn<QString>("found"); // empty: nothing found

    QTest::addRow("on the search path") << QStringList{"path2=exec"} << "path2";
    QTest::addRow("first folder of the search path wins") << QStringList{"path1=exec", "path2=exec"} << "path1";
    QTest::addRow("system flatpak") << QStringList{"flatpak=exec"} << "flatpak";
    QTest::addRow("user flatpak") << QStringList{"user-flatpak=exec"} << "user-flatpak";
    QTest::addRow("snap") << QStringList{"snap=exec"} << "snap";
    QTest::addRow("search path before flatpak")
        << QStringList{"path2=exec", "flatpak=exec", "user-flatpak=exec"} << "path2";
    QTest::addRow("system flatpak before the user's") << QStringList{"flatpak=exec", "user-flatpak=exec"} << "flatpak";
    QTest::addRow("flatpak before snap") << QStringList{"user-flatpak=exec", "snap=exec"} << "user-flatpak";
    QTest::addRow("neither") << QStringList{} << "";
    QTest::addRow("not executable") << QStringList{"path1=plain"} << "";
    QTest::addRow("not executable, then an executable")
        << QStringList{"path1=plain", "flatpak=plain", "snap=exec"} << "snap";
    QTest::addRow("a folder named vlc") << QStringList{"path1=dir", "path2=exec"} << "path2";
    QTest::addRow("link to an executable") << QStringList{"path1=link"} << "path1";
    QTest::addRow("dangling link") << QStringList{"path1=dangling", "snap=exec"} << "snap";
    QTest::addRow("relative search path entry ignored") << QStringList{"relative=exec"} << "";
}

void CatalogueLinuxTest::searchOrder()
{
    QFETCH(QStringList, placed);
    QFETCH(QString, found);

    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QString base = temporary.path();
    const QString dataHome = base + "/data";
    const QString systemRoot = base + "/root";
    const QMap<QString, QString> places{
        {"path1", base + "/bin1/vlc"},
        {"path2", base + "/bin2/vlc"},
        {"relative", base + "/bin3/vlc"},
        {"flatpak", systemRoot + "/var/lib/flatpak/exports/bin/org.videolan.VLC"},
        {"user-flatpak", dataHome + "/flatpak/exports/bin/org.videolan.VLC"},
        {"snap", systemRoot + "/snap/bin/vlc"},
    };
    for (const QString &entry : placed) {
        const QStringList parts = entry.split('=');
        place(places.value(parts.at(0)), parts.at(1));
    }
    // The working folder holds bin3, so only the relative entry "bin3" could reach it; the empty
    // entry stands for the working folder itself.
    QVERIFY(QDir::setCurrent(base));
    const QByteArray searchPath = QFile::encodeName(base + "/bin1") + "::bin3:" + QFile::encodeName(base + "/bin2");

    const QString result = PlayerSearch::firstExecutable(PlayerSearch::vlcCandidates(searchPath, dataHome, systemRoot));
    QCOMPARE(result, found.isEmpty() ? QString() : places.value(found));
}

void CatalogueLinuxTest::catalogue_data()
{
    QTest::addColumn<QString>("onPath");     // kind of the "vlc" on the search path
    QTest::addColumn<bool>("bundleRoot");    // KESTRUNE_APPLICATIONS_DIR set beside it
    QTest::addColumn<bool>("vlcBundle");     // a VLC bundle under that root
    QTest::addColumn<QString>("afterwards"); // what happens to the vlc on the path after the refresh
    QTest::addColumn<QString>("vlcPath");    // "path", "bundle" or "" (none)
    QTest::addColumn<bool>("vlcExists");

    QTest::addRow("vlc on the search path") << "exec" << false << false << "" << "path" << true;
    QTest::addRow("link on the search path") << "link" << false << false << "" << "path" << true;
    QTest::addRow("applications root wins") << "exec" << true << true << "" << "bundle" << true;
    QTest::addRow("applications root is the only root") << "exec" << true << false << "" << "bundle" << false;
    QTest::addRow("removed after the refresh") << "exec" << false << false << "removed" << "path" << false;
    QTest::addRow("no longer executable after the refresh") << "exec" << false << false << "plain" << "path" << false;
}

// Through the catalogue itself, with the helper's own environment: the search path comes first,
// so these rows do not depend on players installed on the test machine.
void CatalogueLinuxTest::catalogue()
{
#if !defined(Q_OS_LINUX)
    QSKIP("Linux places only");
#endif
    QFETCH(QString, onPath);
    QFETCH(bool, bundleRoot);
    QFETCH(bool, vlcBundle);
    QFETCH(QString, afterwards);
    QFETCH(QString, vlcPath);
    QFETCH(bool, vlcExists);

    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QString bin = temporary.path() + "/bin";
    const QString apps = temporary.path() + "/Applications";
    const QString bundleVlc = apps + "/VLC.app/Contents/MacOS/VLC";
    place(bin + "/vlc", onPath);
    // An Elmedia Player of any name on the path is never taken: it exists for macOS only.
    place(bin + "/Elmedia Player", "exec");
    place(bin + "/elmedia", "exec");
    QVERIFY(QDir().mkpath(apps));
    if (vlcBundle)
        place(bundleVlc, "exec");
    if (bundleRoot)
        qputenv("KESTRUNE_APPLICATIONS_DIR", QFile::encodeName(apps));
    qputenv("PATH", QFile::encodeName(bin) + ":" + m_savedPath);
    qputenv("XDG_DATA_HOME", QFile::encodeName(temporary.path() + "/data"));

    TovanaAgent::updatePath();
    if (afterwards == "removed")
        QVERIFY(QFile::remove(bin + "/vlc"));
    else if (afterwards == "plain")
        QVERIFY(QFile::setPermissions(bin + "/vlc", QFile::ReadOwner | QFile::WriteOwner));

    const QString expected = vlcPath == "path" ? bin + "/vlc" : vlcPath == "bundle" ? bundleVlc : QString();
    QCOMPARE(QString::fromStdString(TovanaAgent::playerPath("vlc")), expected);
    QCOMPARE(TovanaAgent::getPlayerExist("vlc"), vlcExists);
    QCOMPARE(TovanaAgent::getPlayerExist("elmedia"), false);
    if (!bundleRoot)
        QCOMPARE(TovanaAgent::playerPath("elmedia"), std::string());
    QCOMPARE(TovanaAgent::getPlayerExist("potplayer"), false);
}

QTEST_GUILESS_MAIN(CatalogueLinuxTest)
#include "tst_cataloguelinux.moc"
