// Tests of MessageAssembly: which documents and which unusable texts a connection's messages give,
// however the messages are cut into pieces.
#include "MessageAssembly.h"

#include <QRandomGenerator>
#include <QtTest>

#include <string>
#include <vector>

namespace {

// "!" stands for an Unsupported outcome in the expectations.
QByteArray shown(const MessageAssembly::Outcome &outcome)
{
    // An Unsupported outcome carries no document text to compare, so it is reduced to the single
    // marker.
    if (outcome.kind == MessageAssembly::Outcome::Unsupported)
        return "!";
    return QByteArray(outcome.text.data(), int(outcome.text.size()));
}

// Feeds one message in the given pieces; the last piece ends the message.
QList<QByteArray> feedMessage(MessageAssembly &assembly, const QList<QByteArray> &pieces)
{
    QList<QByteArray> results;
    for (int i = 0; i < pieces.size(); ++i) {
        std::vector<MessageAssembly::Outcome> outcomes;
        // Only the last piece is flagged as ending the message, and outcomes are gathered per
        // piece, so a document that completes in the middle of a message keeps its place in the
        // order.
        assembly.append(pieces.at(i).constData(), size_t(pieces.at(i).size()), i == pieces.size() - 1, &outcomes);
        for (const MessageAssembly::Outcome &outcome : outcomes)
            results << shown(outcome);
    }
    return results;
}

// A message cut at random places into pieces of at most 12 bytes (an empty message stays one piece).
QList<QByteArray> randomPieces(const QByteArray &message, QRandomGenerator &random)
{
    QList<QByteArray> pieces;
    for (int at = 0; at < message.size();) {
        // The length runs from 1 to the bytes left, capped at 12: with 5 bytes left, bounded(5)
        // gives 0 to 4 and the length 1 to 5, so a piece never overruns and the loop always
        // advances.
        const int length = 1 + int(random.bounded(quint32(qMin(12, message.size() - at))));
        pieces << message.mid(at, length);
        at += length;
    }
    // An empty message makes no pieces in the loop, yet it must still be fed once so that its end
    // is signalled.
    if (pieces.isEmpty())
        pieces << QByteArray();
    return pieces;
}

} // namespace

class AssemblyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void messages_data();
    void messages();
    void zeroByteCutsItsPiece();
    void largeRequestInPieces();
    void pendingBytesFollowTheOpenDocument();
};

void AssemblyTest::messages_data()
{
    QTest::addColumn<QList<QByteArray>>("messages");
    QTest::addColumn<QList<QByteArray>>("outcomes"); // documents in order; "!" for an Unsupported

    using L = QList<QByteArray>;
    QTest::addRow("whole object") << L{"{\"action\":\"Getinfo\"}"} << L{"{\"action\":\"Getinfo\"}"};
    QTest::addRow("object over two messages") << L{"{\"act", "ion\":1}"} << L{"{\"action\":1}"};
    QTest::addRow("closing brace inside a string") << L{"{\"a\":\"}{\"}"} << L{"{\"a\":\"}{\"}"};
    QTest::addRow("escaped quote inside a string") << L{"{\"a\":\"\\\"}\"}"} << L{"{\"a\":\"\\\"}\"}"};
    QTest::addRow("escaped backslash ends a string") << L{"{\"a\":\"\\\\\"}"} << L{"{\"a\":\"\\\\\"}"};
    // The expected text shows that leading white space stays part of the document while white
    // space after it is dropped.
    QTest::addRow("white space around") << L{" \n[1,2] \r\n"} << L{" \n[1,2]"};
    QTest::addRow("two documents in one message") << L{"{}[1]"} << L{"{}", "[1]"};
    QTest::addRow("documents in messages of their own") << L{"{\"a\":1}", "[2]", "{}"} << L{"{\"a\":1}", "[2]", "{}"};
    // In these rows the bad text gives one Unsupported, and the next message's "{}" still parses,
    // so one bad message does not spoil the connection.
    QTest::addRow("a number, then a request") << L{"42", "{}"} << L{"!", "{}"};
    QTest::addRow("an object turned into text") << L{"[object Object]", "{}"} << L{"!", "{}"};
    QTest::addRow("undefined") << L{"undefined", "{}"} << L{"!", "{}"};
    QTest::addRow("trailing comma") << L{"{\"action\":\"Getinfo\",}", "{}"} << L{"!", "{}"};
    QTest::addRow("invalid inside, then valid") << L{"{\"a\":tru}{\"b\":true}"} << L{"!", "{\"b\":true}"};
    // The valid object after the garbage is lost with the rest of its message, but the following
    // message starts afresh.
    QTest::addRow("garbage drops the rest of its message")
        << L{"{\"a\":1} oops {\"b\":2}", "{\"c\":3}"} << L{"{\"a\":1}", "!", "{\"c\":3}"};
    QTest::addRow("closing bracket first") << L{"}", "{}"} << L{"!", "{}"};
    // White space alone produces nothing; it is carried across messages and ends up as the prefix
    // of the next document.
    QTest::addRow("white space alone waits") << L{"  ", "\t", "{}"} << L{"  \t{}"};
    QTest::addRow("empty message changes nothing") << L{"", "{}"} << L{"{}"};
    QTest::addRow("byte-order mark at the start") << L{"\xEF\xBB\xBF{}"} << L{"\xEF\xBB\xBF{}"};
    QTest::addRow("deep nesting") << L{"[[[[{\"a\":[{}]}]]]]"} << L{"[[[[{\"a\":[{}]}]]]]"};
    QTest::addRow("UTF-8 and invalid bytes") << L{"{\"t\":\"gr\xc3\xbc\xff\"}"} << L{"{\"t\":\"gr\xc3\xbc\xff\"}"};
    QTest::addRow("strings full of brackets and escapes")
        << L{"{\"a\":\"}]{[\\\\\",\"b\":\"\\\"}\\\"\"} [\"\\u005d\",\"\\\\\"]"}
        << L{"{\"a\":\"}]{[\\\\\",\"b\":\"\\\"}\\\"\"}", " [\"\\u005d\",\"\\\\\"]"};
}

// The outcomes do not depend on how libwebsockets cuts the messages into pieces.
void AssemblyTest::messages()
{
    QFETCH(QList<QByteArray>, messages);
    QFETCH(QList<QByteArray>, outcomes);

    // A fixed seed makes every run cut the messages at the same places, so a failure can be
    // repeated.
    QRandomGenerator random(20261216);
    // Round 0 feeds each message whole; the other 199 rounds cut it at random, and every round
    // must give the same outcomes.
    for (int round = 0; round < 200; ++round) {
        // A fresh assembly each round keeps one round's leftovers out of the next.
        MessageAssembly assembly;
        QList<QByteArray> results;
        for (const QByteArray &message : messages)
            results << feedMessage(assembly, round == 0 ? QList<QByteArray>{message} : randomPieces(message, random));
        QCOMPARE(results, outcomes);
    }
}

void AssemblyTest::zeroByteCutsItsPiece()
{
    MessageAssembly assembly;
    // The zero byte ends what is read from its piece: "junk" is ignored, and in the second message
    // the "}" after the zero is dropped, so only the third piece's "}" closes the object. The same
    // assembly serves both messages, so the first leaves nothing behind.
    QCOMPARE(feedMessage(assembly, {QByteArray("{\"a\":1}\0junk", 12)}), QList<QByteArray>{"{\"a\":1}"});
    QCOMPARE(feedMessage(assembly, {"{", QByteArray("\0}", 2), "}"}), QList<QByteArray>{"{}"});
}

void AssemblyTest::largeRequestInPieces()
{
    QByteArray request = "{\"action\":\"Getinfo\",\"padding\":\"";
    // The request is 31 + 102400 + 2 = 102433 bytes, so the loop below cuts it into pieces of
    // 40960, 40960 and 20513 bytes.
    request += QByteArray(100 * 1024, 'x') + "\"}";

    MessageAssembly assembly;
    QList<QByteArray> pieces;
    for (int at = 0; at < request.size(); at += 40960)
        pieces << request.mid(at, 40960);
    QCOMPARE(feedMessage(assembly, pieces), QList<QByteArray>{request});
    // Once the document is complete nothing stays pending, however large it was.
    QCOMPARE(assembly.pendingBytes(), size_t(0));
}

void AssemblyTest::pendingBytesFollowTheOpenDocument()
{
    MessageAssembly assembly;
    std::vector<MessageAssembly::Outcome> outcomes;
    assembly.append("{\"a\":", 5, true, &outcomes);
    // The unfinished object's 5 bytes are kept even though its message ended, because a document
    // may span messages.
    QCOMPARE(assembly.pendingBytes(), size_t(5));
    // Text that can never become a document is not kept.
    MessageAssembly dead;
    // A separate assembly is used here; the shared outcomes vector is not checked.
    dead.append("xxxxxxxx", 8, false, &outcomes);
    QCOMPARE(dead.pendingBytes(), size_t(0));
    assembly.append("1} {", 4, true, &outcomes);
    // "1}" completes the first object, leaving " {" pending: the space and the new opening brace,
    // 2 bytes.
    QCOMPARE(assembly.pendingBytes(), size_t(2));
}

// No application object is made; these tests use no events.
QTEST_APPLESS_MAIN(AssemblyTest)
#include "tst_assembly.moc"
