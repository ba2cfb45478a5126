// Tests of OriginAllowList: patterns against origins, and reading the list from the user's settings.
#include "OriginAllowList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class OriginAllowListTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void matching_data();
    void matching();
    void settingsFile_data();
    void settingsFile();
    void currentSeesEveryEdit();

private:
    void writeSettings(const QByteArray &content);

    // Qt reads the configuration folder once per process: one folder for every row.
    QTemporaryDir m_config;
};

void OriginAllowListTest::initTestCase()
{
    // The folder must exist before XDG_CONFIG_HOME points at it; this runs once, before every row,
    // so no row reads the user's own settings.
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
}

void OriginAllowListTest::matching_data()
{
    // present says whether the request carried an Origin header at all; origin is its value when
    // it did.
    QTest::addColumn<QString>("patterns");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("allowed");

    // Three kinds of pattern: one exact origin, a wildcard for subdomains, and any port on one
    // host.
    const QString list = QStringLiteral("https://media.example, https://*.example.org, http://localhost:*");
    // A missing list, or one holding only blanks and commas, lets every origin through.
    QTest::addRow("no list: any origin") << QString() << true << "https://evil.example" << true;
    QTest::addRow("blank list: any origin") << " , " << true << "https://evil.example" << true;
    QTest::addRow("exact") << list << true << "https://media.example" << true;
    QTest::addRow("letter case") << list << true << "HTTPS://Media.Example" << true;
    // An explicit 443 on https counts the same as no port.
    QTest::addRow("default port written out") << list << true << "https://media.example:443" << true;
    QTest::addRow("other port") << list << true << "https://media.example:8443" << false;
    QTest::addRow("other scheme") << list << true << "http://media.example" << false;
    QTest::addRow("look-alike suffix") << list << true << "https://media.example.evil" << false;
    QTest::addRow("look-alike prefix") << list << true << "https://evilmedia.example" << false;
    QTest::addRow("subdomain") << list << true << "https://a.example.org" << true;
    QTest::addRow("deeper subdomain") << list << true << "https://a.b.example.org" << true;
    // "*." needs at least one label before the domain, so the bare domain and names that merely
    // end in its letters are refused.
    QTest::addRow("wildcard is not the domain itself") << list << true << "https://example.org" << false;
    QTest::addRow("wildcard look-alike") << list << true << "https://evilexample.org" << false;
    QTest::addRow("any port") << list << true << "http://localhost:5173" << true;
    QTest::addRow("any port, none given") << list << true << "http://localhost" << true;
    // A request with no Origin header is allowed even when a list is set.
    QTest::addRow("no Origin header") << list << false << QString() << true;
    // The literal origin "null" passes only when the list names it.
    QTest::addRow("null not listed") << list << true << "null" << false;
    QTest::addRow("null listed") << (list + ", null") << true << "null" << true;
    QTest::addRow("explicit port") << "http://127.0.0.1:8000" << true << "http://127.0.0.1:8000" << true;
    // A pattern with port 8000 does not match an origin without a port, which for http means port
    // 80.
    QTest::addRow("explicit port, none given") << "http://127.0.0.1:8000" << true << "http://127.0.0.1" << false;
    // A trailing slash in the pattern is dropped before comparing.
    QTest::addRow("pattern with a slash") << "https://media.example/" << true << "https://media.example" << true;
    // An Origin header that is present but empty, or has no scheme, is refused.
    QTest::addRow("empty origin") << list << true << QString() << false;
    QTest::addRow("garbage origin") << list << true << "media.example" << false;
}

void OriginAllowListTest::matching()
{
    QFETCH(QString, patterns);
    QFETCH(bool, present);
    QFETCH(QString, origin);
    QFETCH(bool, allowed);
    // fromText splits the comma-separated patterns; allows then applies the rules shown in the
    // rows.
    QCOMPARE(OriginAllowList::fromText(patterns).allows(present, origin), allowed);
}

void OriginAllowListTest::settingsFile_data()
{
    QTest::addColumn<QByteArray>("content"); // of kestrune/kestrune.conf; empty: no file
    QTest::addColumn<bool>("allowed");       // for https://evil.example

    // With no file, an empty key or the key in another group, there is no list and the origin is
    // allowed.
    QTest::addRow("no file") << QByteArray() << true;
    QTest::addRow("empty key") << QByteArray("[security]\nallowedOrigins=\n") << true;
    QTest::addRow("other group") << QByteArray("[general]\nallowedOrigins=https://media.example\n") << true;
    QTest::addRow("one origin") << QByteArray("[security]\nallowedOrigins=https://media.example\n") << false;
    QTest::addRow("list, read by the INI format as a list")
        << QByteArray("[security]\nallowedOrigins=https://media.example, https://evil.example\n") << true;
    QTest::addRow("quoted list") << QByteArray("[security]\nallowedOrigins=\"https://a.example, https://b.example\"\n")
                                 << false;
}

// The settings live in the user's configuration folder; every read sees the file as it is now,
// so each row changes the file that the row before left.
void OriginAllowListTest::settingsFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, allowed);
    const QString path = m_config.path() + QStringLiteral("/kestrune/kestrune.conf");
    // The result is not checked: the first row finds no file to remove.
    QFile::remove(path);
    if (!content.isEmpty()) {
        QVERIFY(QDir(m_config.path()).mkpath(QStringLiteral("kestrune")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
    }
    // fromSettings is called again in each row, so each row sees only the file it wrote.
    QCOMPARE(OriginAllowList::fromSettings().allows(true, QStringLiteral("https://evil.example")), allowed);
    // Whatever the file says, a request without an Origin header is allowed.
    QCOMPARE(OriginAllowList::fromSettings().allows(false, QString()), true);
}

void OriginAllowListTest::writeSettings(const QByteArray &content)
{
    QVERIFY(QDir(m_config.path()).mkpath(QStringLiteral("kestrune")));
    QFile file(m_config.path() + QStringLiteral("/kestrune/kestrune.conf"));
    // Truncate drops the old content; the file is closed when it goes out of scope, so the text is
    // on disk before the caller reads it.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The list kept between handshakes follows each edit at once. (Two edits of the same length within
// one tick of the file system's clock look alike; the second one here is longer.)
void OriginAllowListTest::currentSeesEveryEdit()
{
    const QString a = QStringLiteral("https://a.example");
    const QString b = QStringLiteral("https://b.example");
    // Both origins have the same length, so the leading space in the second edit makes it one byte
    // longer.
    writeSettings("[security]\nallowedOrigins=https://a.example\n");
    QVERIFY(OriginAllowList::current().allows(true, a));
    QVERIFY(!OriginAllowList::current().allows(true, b));
    writeSettings("[security]\nallowedOrigins= https://b.example\n");
    QVERIFY(!OriginAllowList::current().allows(true, a));
    QVERIFY(OriginAllowList::current().allows(true, b));
    QVERIFY(QFile::remove(m_config.path() + QStringLiteral("/kestrune/kestrune.conf")));
    // Once the file is gone, current() holds no patterns at all.
    QVERIFY(OriginAllowList::current().isEmpty());
}

// No application object is made; settings are read without one.
QTEST_APPLESS_MAIN(OriginAllowListTest)
#include "tst_originallowlist.moc"
