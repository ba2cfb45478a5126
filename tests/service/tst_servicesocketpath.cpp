// Opening the control socket where something already lies at its path, in a sticky folder as
// /var/tmp is: a leftover of this user is replaced; anything else (another user's entry, any
// symbolic link, a folder) is left exactly as it is, nothing listens, and heldBy() names it.
#include "QtUnixServerSocket.h"
#include "ServiceTestSupport.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Not a user of this machine, but any id will do as the owner of an entry.
const uid_t Stranger = 65534;

// Leaves a socket file behind: closing the descriptor does not remove the bound path, just as a
// crashed server would leave it. A path longer than sun_path is cut short by qstrncpy.
bool makeSocketFile(const QByteArray &path)
{
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, path.constData(), sizeof(address.sun_path));
    const bool bound = ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(descriptor);
    return bound;
}

bool makeFile(const QByteArray &path, const QByteArray &content)
{
    QFile file(QString::fromLatin1(path));
    // True only when the file opens and every byte of content is written.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestServiceSocketPath : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void leftoverReplaced_data();
    void leftoverReplaced();
    void heldPathLeftAlone_data();
    void heldPathLeftAlone();

private:
    // One folder is shared by every test function and row. init empties the entries it may hold.
    QTemporaryDir m_folder;
    QByteArray m_path;
    QByteArray m_target;
};

void TestServiceSocketPath::init()
{
    QVERIFY(m_folder.isValid());
    // Sticky and writable by everyone, with the same mode as /var/tmp.
    QCOMPARE(::chmod(m_folder.path().toLatin1().constData(), 01777), 0);
    // The unlink and rmdir calls below remove what an earlier row left: a file, a link, a socket
    // or a folder. Their errors are ignored because usually nothing is there.
    m_path = m_folder.filePath(QStringLiteral("control")).toLatin1();
    m_target = m_folder.filePath(QStringLiteral("target")).toLatin1();
    ::unlink(m_path.constData());
    ::unlink(m_target.constData());
    ::rmdir(m_path.constData());
}

void TestServiceSocketPath::leftoverReplaced_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addRow("nothing there") << "none";
    QTest::addRow("own socket left by a crash") << "socket";
    QTest::addRow("own plain file") << "file";
}

void TestServiceSocketPath::leftoverReplaced()
{
    QFETCH(QString, entry);
    if (entry == QLatin1String("socket"))
        QVERIFY(makeSocketFile(m_path));
    else if (entry == QLatin1String("file"))
        QVERIFY(makeFile(m_path, "old"));

    QtUnixServerSocket server;
    server.setPath(QString::fromLatin1(m_path));
    // The existing entry, if any, has been replaced by a listening socket.
    QVERIFY(server.isListening());
    QCOMPARE(server.heldBy(), QString());
    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(QString::fromLatin1(m_path)));
    server.close();
    // Closing removes the socket file the server made.
    QVERIFY(!QFileInfo::exists(QString::fromLatin1(m_path)));
}

void TestServiceSocketPath::heldPathLeftAlone_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("stranger");
    QTest::addColumn<QString>("holder");

    const QString other = QString::number(Stranger);
    const QString own = QString::number(::getuid());
    // Each expected holder reads "a <kind> of user id <uid>". The uid is the stranger's for rows
    // marked true and the test user's own for the others.
    QTest::addRow("another user's socket") << "socket" << true << "a socket of user id " + other;
    QTest::addRow("another user's file") << "file" << true << "a file of user id " + other;
    QTest::addRow("another user's dangling link") << "link" << true << "a symbolic link of user id " + other;
    QTest::addRow("own link to a file") << "link to file" << false << "a symbolic link of user id " + own;
    QTest::addRow("own folder") << "folder" << false << "a folder of user id " + own;
}

void TestServiceSocketPath::heldPathLeftAlone()
{
    QFETCH(QString, entry);
    QFETCH(bool, stranger);
    QFETCH(QString, holder);
    // Only root can hand an entry to another user with lchown.
    if (stranger && ::geteuid() != 0)
        QSKIP("giving an entry to another user needs root");

    // The final branch covers both link rows. Each link points at m_target, which does not exist
    // yet.
    if (entry == QLatin1String("socket"))
        QVERIFY(makeSocketFile(m_path));
    else if (entry == QLatin1String("file"))
        QVERIFY(makeFile(m_path, "theirs"));
    else if (entry == QLatin1String("folder"))
        QCOMPARE(::mkdir(m_path.constData(), 0700), 0);
    else
        QCOMPARE(::symlink(m_target.constData(), m_path.constData()), 0);
    // The target is made only for this row, so the other link stays dangling.
    if (entry == QLatin1String("link to file"))
        QVERIFY(makeFile(m_target, "keep"));
    // lchown changes the entry itself, never what a link points to.
    if (stranger)
        QCOMPARE(::lchown(m_path.constData(), Stranger, Stranger), 0);
    struct stat before;
    // lstat reports the entry itself, not a link target. Inode, owner and mode are compared after
    // close.
    QCOMPARE(::lstat(m_path.constData(), &before), 0);

    QtUnixServerSocket server;
    server.setPath(QString::fromLatin1(m_path));
    QVERIFY(!server.isListening());
    // A server that does not listen reports no path.
    QCOMPARE(server.path(), QString());
    QCOMPARE(server.heldBy(), holder);
    // Closing removes only what it made itself: nothing here.
    server.close();

    struct stat after;
    QCOMPARE(::lstat(m_path.constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_mode, before.st_mode);
    // A link is never followed: its target is neither made nor changed.
    QFile target(QString::fromLatin1(m_target));
    if (entry == QLatin1String("link to file")) {
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), QByteArray("keep"));
    } else {
        QVERIFY(!target.exists());
    }
}

QTEST_GUILESS_MAIN(TestServiceSocketPath)
#include "tst_servicesocketpath.moc"
