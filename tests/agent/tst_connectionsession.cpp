// Tests of ConnectionSession: the per-connection and process-wide bounds on held request text, and
// the order of waiting requests.
#include "ConnectionSession.h"
#include "PendingTextBudget.h"

#include <QtTest>

#include <memory>
#include <vector>

class ConnectionSessionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void connectionBound_data();
    void connectionBound();
    void processBound();
    void waitingRequestsCountAndKeepTheirOrder();

private:
    // Feeds 40 KiB pieces of an unfinished string until the session refuses one; the bytes it took.
    static size_t fillUntilRefused(ConnectionSession *session, size_t limit);
};

void ConnectionSessionTest::cleanup()
{
    // Every session is a local of its test, so by cleanup all have been destroyed and must have
    // handed their bytes back to the process-wide budget.
    QCOMPARE(PendingTextBudget::used(), size_t(0));
}

size_t ConnectionSessionTest::fillUntilRefused(ConnectionSession *session, size_t limit)
{
    const QByteArray piece(40960, 'x');
    size_t taken = 0;
    // The third argument is false for every piece; a refused piece adds nothing to taken, and the
    // loop stops at the first refusal or once limit is reached.
    while (taken < limit && session->receive(piece.constData(), size_t(piece.size()), false))
        taken += size_t(piece.size());
    return taken;
}

void ConnectionSessionTest::connectionBound_data()
{
    QTest::addColumn<QByteArray>("opening");
    QTest::addRow("a string that never ends") << QByteArray("{\"never\":\"closed");
    QTest::addRow("an array that never closes") << QByteArray("[");
}

void ConnectionSessionTest::connectionBound()
{
    QFETCH(QByteArray, opening);
    ConnectionSession flooding(1);
    ConnectionSession other(2);
    // This connection holds an unfinished object for the whole test, to show that one connection's
    // flood leaves it working.
    QVERIFY(other.receive("{\"a\":", 5, true));
    QVERIFY(flooding.receive(opening.constData(), size_t(opening.size()), false));

    // A limit of twice the bound means the loop can only end by refusal.
    const size_t taken = fillUntilRefused(&flooding, 2 * ConnectionSession::MaxPendingBytes);
    // Together with the next check: what was held fits within MaxPendingBytes, yet one more
    // 40960-byte piece would have gone over it, so refusal comes within one piece of the bound.
    QVERIFY(taken + size_t(opening.size()) <= ConnectionSession::MaxPendingBytes);
    QVERIFY(taken + size_t(opening.size()) + 40960 > ConnectionSession::MaxPendingBytes);

    // The other connection goes on.
    QVERIFY(other.receive("1}", 2, true));
    QVERIFY(other.hasWork());
    // The two pieces received earlier join into one request.
    QCOMPARE(other.takeWork().text, std::string("{\"a\":1}"));
}

void ConnectionSessionTest::processBound()
{
    // Sixteen connections at their own bound fill the process-wide one.
    std::vector<std::unique_ptr<ConnectionSession>> sessions;
    size_t total = 0;
    // Sessions are added while another full share still fits under the process limit.
    while (total + ConnectionSession::MaxPendingBytes <= PendingTextBudget::Limit) {
        sessions.emplace_back(new ConnectionSession(sessions.size() + 1));
        QVERIFY(sessions.back()->receive("[", 1, false));
        // Each session holds its one-byte "[" plus pieces up to one piece short of its own bound.
        total += 1 + fillUntilRefused(sessions.back().get(), ConnectionSession::MaxPendingBytes - 40960);
    }
    ConnectionSession late(99);
    QVERIFY(late.receive("[", 1, false));
    const size_t room = PendingTextBudget::Limit - PendingTextBudget::used();
    // The late session gets no more than the room left in the process budget, and the budget is
    // never overrun.
    QVERIFY(fillUntilRefused(&late, ConnectionSession::MaxPendingBytes) <= room);
    QVERIFY(PendingTextBudget::used() <= PendingTextBudget::Limit);

    // A closed connection gives its share back.
    sessions.pop_back();
    // Removing the last session frees its bytes, so two more bytes are taken at once.
    QVERIFY(late.receive("xx", 2, false));
}

void ConnectionSessionTest::waitingRequestsCountAndKeepTheirOrder()
{
    ConnectionSession session(1);
    // While busy, complete requests wait in the session instead of being handed on.
    session.setBusy(true);
    const QByteArray text = "{\"id\":1} nonsense\n";
    QVERIFY(session.receive(text.constData(), size_t(text.size()), true));
    QVERIFY(session.receive("{\"id\":2}", 8, true));
    // 16 is the two 8-byte objects; the " nonsense\n" between them is not counted as held text.
    QCOMPARE(session.pendingBytes(), size_t(16));
    QCOMPARE(PendingTextBudget::used(), size_t(16));

    QCOMPARE(session.takeWork().text, std::string("{\"id\":1}"));
    // The text between the two objects becomes a work item of its own, kept in its place between
    // them.
    QCOMPARE(session.takeWork().kind, MessageAssembly::Outcome::Unsupported);
    QCOMPARE(session.takeWork().text, std::string("{\"id\":2}"));
    QVERIFY(!session.hasWork());
    // Taking the last waiting request brings the process budget back to zero.
    QCOMPARE(PendingTextBudget::used(), size_t(0));
}

QTEST_APPLESS_MAIN(ConnectionSessionTest)
#include "tst_connectionsession.moc"
