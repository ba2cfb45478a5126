// The control socket's server in-process, spoken to with Qt's own QLocalSocket: the request
// table with its flags, line framing across writes, the bound on waiting input, dropped
// pending input, and the socket file.
#include "QtService.h"
#include "QtServiceSysPrivate.h"
#include "ServiceTestSupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>

namespace {

// Gives the server its instance() and notes each call the protocol makes.
class CallRecorder : public QtService<QCoreApplication>
{
public:
    CallRecorder() : QtService<QCoreApplication>(0, nullptr, QStringLiteral("Protocol Test")) {}
    // Calls in arrival order; tests compare the whole list, so any unexpected call fails.
    QStringList calls;

protected:
    // start records nothing, so calls holds only what requests cause.
    void start() override {}
    void stop() override { calls << QStringLiteral("stop"); }
    void pause() override { calls << QStringLiteral("pause"); }
    void resume() override { calls << QStringLiteral("resume"); }
    void processCommand(int code) override { calls << QStringLiteral("command %1").arg(code); }
};

} // namespace

// init builds a fresh service and server for each test, listening at "control" in one temporary
// folder kept for the whole run.
class TestServiceProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void requests_data();
    void requests();
    void emptyLineHoldsBackTheRest();
    void splitRequestWaitsForLineEnd();
    void overlongInputCloses_data();
    void overlongInputCloses();
    void pendingInputDroppedOnClose();
    void staleFileReplacedAndRemovedOnClose();
    void pathTooLongIsRefused();

private:
    QTemporaryDir m_folder;
    QString m_path;
    std::unique_ptr<CallRecorder> m_service;
    std::unique_ptr<QtServiceSysPrivate> m_server;
};

void TestServiceProtocol::init()
{
    QVERIFY(m_folder.isValid());
    m_path = m_folder.filePath(QStringLiteral("control"));
    m_service.reset(new CallRecorder);
    // Built suspendable; requests() sets the flags per row.
    m_server.reset(new QtServiceSysPrivate(QtServiceBase::CanBeSuspended));
    m_server->setPath(m_path);
    // path() returns the path only once listening succeeded; a refused path leaves it empty.
    QCOMPARE(m_server->path(), m_path);
}

void TestServiceProtocol::cleanup()
{
    // Closing removes the socket file, so the next init listens at a free path.
    if (m_server)
        m_server->close();
    m_server.reset();
    m_service.reset();
}

void TestServiceProtocol::requests_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("calls");

    const int suspendable = QtServiceBase::CanBeSuspended;
    const int unstoppable = QtServiceBase::CannotBeStopped;

    QTest::addRow("alive") << 0 << QByteArray("alive\r\n") << QByteArray("true") << QStringList();
    QTest::addRow("terminate") << suspendable << QByteArray("terminate\r\n") << QByteArray("true")
                               << QStringList { "stop" };
    // CannotBeStopped makes terminate answer false without calling stop.
    QTest::addRow("terminate refused") << unstoppable << QByteArray("terminate\r\n")
                                       << QByteArray("false") << QStringList();
    QTest::addRow("pause") << suspendable << QByteArray("pause\r\n") << QByteArray("true")
                           << QStringList { "pause" };
    QTest::addRow("resume") << suspendable << QByteArray("resume\r\n") << QByteArray("true")
                            << QStringList { "resume" };
    // Without CanBeSuspended, pause and resume are refused.
    QTest::addRow("pause refused") << 0 << QByteArray("pause\r\n") << QByteArray("false") << QStringList();
    // CannotBeStopped alone does not allow resume.
    QTest::addRow("resume refused") << unstoppable << QByteArray("resume\r\n") << QByteArray("false")
                                    << QStringList();
    QTest::addRow("num:12") << 0 << QByteArray("num:12\r\n") << QByteArray("true")
                            << QStringList { "command 12" };
    QTest::addRow("num:-7") << 0 << QByteArray("num:-7\r\n") << QByteArray("true")
                            << QStringList { "command -7" };
    // A number that does not parse becomes 0 and is still accepted; only an empty number is
    // refused.
    QTest::addRow("num: with a letter") << 0 << QByteArray("num:x\r\n") << QByteArray("true")
                                        << QStringList { "command 0" };
    QTest::addRow("num: alone") << 0 << QByteArray("num:\r\n") << QByteArray("false") << QStringList();
    QTest::addRow("NUM: in capitals") << 0 << QByteArray("NUM:1\r\n") << QByteArray("false")
                                      << QStringList();
    QTest::addRow("Alive in capitals") << 0 << QByteArray("Alive\r\n") << QByteArray("false")
                                       << QStringList();
    // A lone LF does not end the line, so the request is "alive\n", which matches nothing.
    QTest::addRow("lone LF is part of the line") << 0 << QByteArray("alive\n\r\n")
                                                 << QByteArray("false") << QStringList();
    QTest::addRow("lone CR is part of the line") << 0 << QByteArray("alive\r\r\n")
                                                 << QByteArray("false") << QStringList();
    QTest::addRow("two requests in one write") << suspendable << QByteArray("alive\r\npause\r\n")
                                               << QByteArray("truetrue") << QStringList { "pause" };
    QTest::addRow("refusal between two") << 0 << QByteArray("alive\r\npause\r\nnum:3\r\n")
                                         << QByteArray("truefalsetrue") << QStringList { "command 3" };
    // 15 bytes because of the NUL; the refused "pau\0se" does not stop the next line being
    // handled.
    QTest::addRow("NUL inside a request") << suspendable << QByteArray("pau\0se\r\npause\r\n", 15)
                                          << QByteArray("falsetrue") << QStringList { "pause" };
    // A NUL after a line end starts the next line, so it reads "\0pause" and is refused.
    QTest::addRow("NUL after a line end") << suspendable << QByteArray("alive\r\n\0pause\r\n", 15)
                                          << QByteArray("truefalse") << QStringList();
    // 1000 requests in one write are answered one by one with concatenated replies.
    QTest::addRow("a burst of requests") << 0 << QByteArray("alive\r\n").repeated(1000)
                                         << QByteArray("true").repeated(1000) << QStringList();
}

void TestServiceProtocol::requests()
{
    QFETCH(int, flags);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, calls);

    m_server->setServiceFlags(QtServiceBase::ServiceFlags(flags));
    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(m_path));
    client.send(request);
    // QTRY_COMPARE spins the event loop until the server has handled the data, before the reply is
    // read.
    QTRY_COMPARE(m_service->calls, calls);
    QCOMPARE(client.read(reply.size()), reply);
    // Nothing more follows: no line ends, no separators.
    QVERIFY(client.staysQuiet());
}

void TestServiceProtocol::emptyLineHoldsBackTheRest()
{
    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(m_path));
    client.send("alive\r\n\r\npause\r\n");
    // Only "alive" before the empty line is answered; pause is held back and not called.
    QCOMPARE(client.read(4), QByteArray("true"));
    QVERIFY(m_service->calls.isEmpty());
    // The held-back request is answered when the next data arrives.
    client.send("resume\r\n");
    // The next data releases the held-back pause along with resume, answered in order.
    QCOMPARE(client.read(8), QByteArray("truetrue"));
    QCOMPARE(m_service->calls, (QStringList { "pause", "resume" }));
}

void TestServiceProtocol::splitRequestWaitsForLineEnd()
{
    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(m_path));
    client.send("pau");
    // The server has read the partial request and holds it as unfinished input.
    QTRY_COMPARE(m_server->pendingInputCount(), 1);
    client.send("se\r");
    // A CR without its LF ends nothing, so no reply comes.
    QVERIFY(client.staysQuiet());
    client.send("\n");
    QCOMPARE(client.read(4), QByteArray("true"));
    QCOMPARE(m_service->calls, QStringList { "pause" });
}

void TestServiceProtocol::overlongInputCloses_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("closed");

    // 4096 bytes plus CR LF is the longest line still answered; it is no request, so false.
    const QByteArray longest(4096, 'a');
    QTest::addRow("longest line answered") << longest + "\r\n" << QByteArray("false") << false;
    QTest::addRow("one byte longer closes") << longest + 'a' << QByteArray() << true;
    QTest::addRow("1 MiB without a line end closes") << QByteArray(1 << 20, 'a') << QByteArray() << true;
    // Lines before the limit is exceeded are answered, and the connection closes after.
    QTest::addRow("answered lines, then too long a rest")
        << "alive\r\n" + longest + 'a' << QByteArray("true") << true;
    // Lines held back behind an empty line wait too, so they count against the bound.
    QTest::addRow("too much held back behind an empty line")
        << "\r\n" + QByteArray("alive\r\n").repeated(600) << QByteArray() << true;
}

void TestServiceProtocol::overlongInputCloses()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(bool, closed);

    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(m_path));
    client.send(request);
    if (closed) {
        // A closed connection gets no reply for its overlong input; anything read holds only
        // replies sent before the close.
        QVERIFY(client.waitForClosed());
        QCOMPARE(client.read(0), reply);
        // Closing a connection also drops what it had waiting.
        QTRY_COMPARE(m_server->pendingInputCount(), 0);
    } else {
        QCOMPARE(client.read(reply.size()), reply);
        QVERIFY(client.staysQuiet());
    }
    // No row calls the service: a line of letters matches no request and alive calls nothing.
    QVERIFY(m_service->calls.isEmpty());
    // The server goes on serving.
    ServiceTest::ControlClient next;
    // A new connection is answered, so one closed client does not stop the server.
    QVERIFY(next.connectTo(m_path));
    next.send("alive\r\n");
    QCOMPARE(next.read(4), QByteArray("true"));
}

void TestServiceProtocol::pendingInputDroppedOnClose()
{
    {
        ServiceTest::ControlClient client;
        QVERIFY(client.connectTo(m_path));
        client.send("half a line");
        QTRY_COMPARE(m_server->pendingInputCount(), 1);
        client.socket().disconnectFromServer();
    }
    // A client leaving with half a line drops its pending input.
    QTRY_COMPARE(m_server->pendingInputCount(), 0);
    QTRY_COMPARE(m_server->findChildren<QTcpSocket *>().size(), 0);
}

void TestServiceProtocol::staleFileReplacedAndRemovedOnClose()
{
    // Closing removes the socket file; a plain file is then put at that path, which setPath must
    // replace to listen.
    m_server->close();
    QVERIFY(!QFileInfo::exists(m_path));
    QFile stale(m_path);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();

    m_server->setPath(m_path);
    QCOMPARE(m_server->path(), m_path);
    ServiceTest::ControlClient client;
    QVERIFY(client.connectTo(m_path));
    client.send("alive\r\n");
    QCOMPARE(client.read(4), QByteArray("true"));

    m_server->close();
    QVERIFY(!QFileInfo::exists(m_path));
    // After close the server reports no path.
    QVERIFY(m_server->path().isEmpty());
}

void TestServiceProtocol::pathTooLongIsRefused()
{
    m_server->close();
    // One byte more than the address holds with its terminator.
    const int room = int(sizeof(sockaddr_un::sun_path));
    const QString base = m_folder.path() + QLatin1Char('/');
    const QString tooLong = base + QString(room - base.size(), QLatin1Char('s'));
    const QString cut = tooLong.left(room - 1);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("does not fit")));
    m_server->setPath(tooLong);
    QVERIFY(m_server->path().isEmpty());
    QVERIFY(!m_server->isListening());
    // The refused path is not cut short and created under a shorter name.
    QVERIFY(!QFileInfo::exists(cut));
    QVERIFY(!QFileInfo::exists(tooLong));

    // One byte shorter fits exactly.
    m_server->setPath(cut);
    QCOMPARE(m_server->path(), cut);
    QVERIFY(m_server->isListening());
}

QTEST_GUILESS_MAIN(TestServiceProtocol)
#include "tst_serviceprotocol.moc"
