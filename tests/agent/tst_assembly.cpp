// Tests of MessageAssembly: which pieces make a document, per connection, and the bound.
#include "MessageAssembly.h"
#include "OrvyJsonAPI.h"

#include <QRandomGenerator>
#include <QtTest>

#include <string>

namespace {

std::string bytes(const QByteArray &text)
{
    return std::string(text.constData(), size_t(text.size()));
}

// The joining rule the assembly must reproduce: append each piece up to its first zero byte,
// and dispatch (then empty) the text whenever all of it parses as one JSON document.
class ReferenceAssembly
{
public:
    QByteArray append(const QByteArray &piece)
    {
        const int nul = piece.indexOf('\0');
        m_text += nul < 0 ? piece : piece.left(nul);
        if (m_text.isEmpty() || !OrvyJsonAPI::IsJsonString(bytes(m_text)))
            return QByteArray();
        QByteArray document;
        document.swap(m_text);
        return document;
    }

private:
    QByteArray m_text;
};

} // namespace

class AssemblyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pieces_data();
    void pieces();
    void matchesJoiningRule_data();
    void matchesJoiningRule();
    void largeRequestInPieces();
    void connectionsAreSeparate();
    void dropForgetsPendingText();
    void overflowClosesOnlyThatConnection_data();
    void overflowClosesOnlyThatConnection();

private:
    MessageAssembly::Result feed(MessageAssembly &assembly, const void *connection, const QByteArray &piece,
                                 QByteArray *document);
};

MessageAssembly::Result AssemblyTest::feed(MessageAssembly &assembly, const void *connection,
                                           const QByteArray &piece, QByteArray *document)
{
    std::string out;
    const MessageAssembly::Result result = assembly.append(connection, piece.constData(), size_t(piece.size()), &out);
    *document = QByteArray::fromStdString(out);
    return result;
}

void AssemblyTest::pieces_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QList<QByteArray>>("dispatched"); // per piece: the document it completes, or empty

    using L = QList<QByteArray>;
    QTest::addRow("whole object") << L{"{\"action\":\"Getinfo\"}"} << L{"{\"action\":\"Getinfo\"}"};
    QTest::addRow("object in three pieces") << L{"{\"act", "ion\":\"Get", "info\"}"}
                                            << L{"", "", "{\"action\":\"Getinfo\"}"};
    QTest::addRow("closing brace inside a string") << L{"{\"a\":\"}", "{\"}"} << L{"", "{\"a\":\"}{\"}"};
    QTest::addRow("escaped quote inside a string") << L{"{\"a\":\"\\\"}", "\"}"} << L{"", "{\"a\":\"\\\"}\"}"};
    QTest::addRow("escaped backslash ends a string") << L{"{\"a\":\"\\\\\"", "}"} << L{"", "{\"a\":\"\\\\\"}"};
    QTest::addRow("white space around, split") << L{" \n", "[1,", "2] \r\n"} << L{"", "", " \n[1,2] \r\n"};
    QTest::addRow("empty piece changes nothing") << L{"{", "", "}"} << L{"", "", "{}"};
    QTest::addRow("zero byte cuts the piece") << L{QByteArray("{\"a\":1}\0junk", 12)} << L{"{\"a\":1}"};
    QTest::addRow("zero byte at the start") << L{"{", QByteArray("\0}", 2), "}"} << L{"", "", "{}"};
    QTest::addRow("documents one after another") << L{"{\"a\":1}", "[2]", "{}"} << L{"{\"a\":1}", "[2]", "{}"};
    QTest::addRow("two documents in one piece never dispatch") << L{"{}{}", "{}"} << L{"", ""};
    QTest::addRow("words before a document never dispatch") << L{"hello", "{}"} << L{"", ""};
    QTest::addRow("text after a split document never dispatches") << L{"{\"a\":1", "} x", "{}"} << L{"", "", ""};
    QTest::addRow("balanced but invalid never dispatches") << L{"{abc}", "{}"} << L{"", ""};
    QTest::addRow("white space alone waits") << L{"  ", "\t", "{}"} << L{"", "", "  \t{}"};
    QTest::addRow("byte-order mark at the start") << L{"\xEF\xBB", "\xBF{}"} << L{"", "\xEF\xBB\xBF{}"};
    QTest::addRow("deep nesting") << L{"[[[[{\"a\":[{}]}", "]]]]"} << L{"", "[[[[{\"a\":[{}]}]]]]"};
}

void AssemblyTest::pieces()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QList<QByteArray>, dispatched);

    MessageAssembly assembly;
    int connection = 0;
    for (int i = 0; i < pieces.size(); ++i) {
        QByteArray document;
        const MessageAssembly::Result result = feed(assembly, &connection, pieces.at(i), &document);
        QCOMPARE(result, dispatched.at(i).isEmpty() ? MessageAssembly::Pending : MessageAssembly::Document);
        QCOMPARE(document, dispatched.at(i));
    }
}

// Random cuts of request streams: the assembly dispatches exactly what the joining rule does.
void AssemblyTest::matchesJoiningRule_data()
{
    QTest::addColumn<QByteArray>("stream");

    QTest::addRow("requests back to back")
        << QByteArray("{\"action\":\"Getinfo\",\"id\":1}{\"action\":\"Play\",\"params\":{\"files\":[{\"url\":\"a\"}]}}[]");
    QTest::addRow("strings full of brackets and escapes")
        << QByteArray("{\"a\":\"}]{[\\\\\",\"b\":\"\\\"}\\\"\"} [\"\\u005d\",\"\\\\\"]");
    QTest::addRow("garbage in the middle") << QByteArray("{\"a\":1} oops {\"b\":2}");
    QTest::addRow("white space and arrays") << QByteArray("  [1, {\"x\": [2, 3]}]\n\n{ }\t");
    QTest::addRow("invalid inside") << QByteArray("{\"a\":tru}{\"b\":true}");
    QTest::addRow("UTF-8 and invalid bytes") << QByteArray("{\"t\":\"gr\xc3\xbc\xff\"}{\"u\":\"\xe2\x82\xac\"}");
}

void AssemblyTest::matchesJoiningRule()
{
    QFETCH(QByteArray, stream);

    QRandomGenerator random(20261215);
    for (int round = 0; round < 300; ++round) {
        MessageAssembly assembly;
        ReferenceAssembly reference;
        int connection = 0;
        for (int at = 0; at < stream.size();) {
            const int length = 1 + int(random.bounded(quint32(qMin(12, stream.size() - at))));
            const QByteArray piece = stream.mid(at, length);
            at += length;
            QByteArray document;
            feed(assembly, &connection, piece, &document);
            QCOMPARE(document, reference.append(piece));
        }
    }
}

void AssemblyTest::largeRequestInPieces()
{
    QByteArray request = "{\"action\":\"Getinfo\",\"padding\":\"";
    request += QByteArray(100 * 1024, 'x') + "\"}";

    MessageAssembly assembly;
    int connection = 0;
    int documents = 0;
    for (int at = 0; at < request.size(); at += 40960) {
        QByteArray document;
        if (feed(assembly, &connection, request.mid(at, 40960), &document) == MessageAssembly::Document) {
            ++documents;
            QCOMPARE(document, request);
            QVERIFY(at + 40960 >= request.size());
        }
    }
    QCOMPARE(documents, 1);
    QCOMPARE(assembly.pendingConnections(), size_t(0));
}

void AssemblyTest::connectionsAreSeparate()
{
    MessageAssembly assembly;
    int first = 0;
    int second = 0;
    QByteArray document;
    QCOMPARE(feed(assembly, &first, "garbage {", &document), MessageAssembly::Pending);
    QCOMPARE(feed(assembly, &second, "{\"action\":", &document), MessageAssembly::Pending);
    QCOMPARE(feed(assembly, &first, "\"x\"}", &document), MessageAssembly::Pending);
    QCOMPARE(feed(assembly, &second, "\"Getinfo\"}", &document), MessageAssembly::Document);
    QCOMPARE(document, QByteArray("{\"action\":\"Getinfo\"}"));
}

void AssemblyTest::dropForgetsPendingText()
{
    MessageAssembly assembly;
    int connection = 0;
    QByteArray document;
    feed(assembly, &connection, "not json", &document);
    QCOMPARE(assembly.pendingConnections(), size_t(1));
    assembly.drop(&connection);
    QCOMPARE(assembly.pendingConnections(), size_t(0));
    // A new connection at the same address starts afresh.
    QCOMPARE(feed(assembly, &connection, "{}", &document), MessageAssembly::Document);
}

void AssemblyTest::overflowClosesOnlyThatConnection_data()
{
    QTest::addColumn<QByteArray>("opening");
    QTest::addRow("an object that never closes") << QByteArray("{\"never\":\"closed");
    QTest::addRow("text that can never be JSON") << QByteArray("not json at all ");
    QTest::addRow("a document followed by more") << QByteArray("{\"a\":1} and more ");
}

void AssemblyTest::overflowClosesOnlyThatConnection()
{
    QFETCH(QByteArray, opening);
    MessageAssembly assembly;
    int flooding = 0;
    int other = 0;
    QByteArray document;
    QCOMPARE(feed(assembly, &other, "{\"a\":", &document), MessageAssembly::Pending);

    const QByteArray piece(40960, 'x');
    QCOMPARE(feed(assembly, &flooding, opening, &document), MessageAssembly::Pending);
    size_t total = size_t(opening.size());
    MessageAssembly::Result result = MessageAssembly::Pending;
    while (result == MessageAssembly::Pending) {
        result = feed(assembly, &flooding, piece, &document);
        total += size_t(piece.size());
        QVERIFY(total < MessageAssembly::MaxPendingBytes + 2 * size_t(piece.size()));
    }
    QCOMPARE(result, MessageAssembly::Overflow);
    QVERIFY(total > MessageAssembly::MaxPendingBytes);
    // What still arrives before the close is ignored, even a complete document.
    QCOMPARE(feed(assembly, &flooding, "{}", &document), MessageAssembly::Pending);

    QCOMPARE(feed(assembly, &other, "1}", &document), MessageAssembly::Document);
    QCOMPARE(document, QByteArray("{\"a\":1}"));
}

QTEST_APPLESS_MAIN(AssemblyTest)
#include "tst_assembly.moc"
