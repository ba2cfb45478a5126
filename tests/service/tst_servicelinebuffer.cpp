// The control connection's line buffer without a socket: CR LF framing across any cutting of
// the bytes (checked against the uncut stream, 300 random cuttings), NUL and lone CR/LF as
// bytes of a line, and the bound on what may wait for its line end.
#include "QtControlLineBuffer.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// Feeds the pieces one after another, taking every complete line after each.
QList<QByteArray> feed(QtControlLineBuffer *buffer, const QList<QByteArray> &pieces)
{
    // Draining after every append, rather than once at the end, makes a piece that stops between
    // CR and LF yield nothing until the next piece brings the LF, so every cutting of a stream
    // must give the same list.
    QList<QByteArray> lines;
    QByteArray line;
    for (const QByteArray &piece : pieces) {
        buffer->append(piece);
        // takeLine returns false once no complete CR LF line waits, so this loop empties all lines
        // one piece finished; "alive\r\npause\r\n" in one piece yields "alive" then "pause".
        while (buffer->takeLine(&line))
            lines.append(line);
    }
    return lines;
}

} // namespace

// The fixed rows place each rule on exact bytes, while randomCuttings checks that only the bytes,
// and not where they are cut, decide the lines.
class TestServiceLineBuffer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lines_data();
    void lines();
    void randomCuttings();
};

void TestServiceLineBuffer::lines_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QList<QByteArray>>("lines");
    // Bytes still held after the last piece, waiting for their line end.
    QTest::addColumn<int>("pending");
    // Whether the buffer reports that what waits exceeds its bound.
    QTest::addColumn<bool>("overfull");

    // Exactly MaxPendingBytes bytes, so the rows below put the bound on both sides: this much
    // waiting is allowed, one more ordinary byte is overfull.
    const QByteArray full(QtControlLineBuffer::MaxPendingBytes, 'a');
    using L = QList<QByteArray>;
    QTest::addRow("one line") << L { "alive\r\n" } << L { "alive" } << 0 << false;
    QTest::addRow("two lines in one piece") << L { "alive\r\npause\r\n" } << L { "alive", "pause" } << 0 << false;
    QTest::addRow("CR and LF in two pieces") << L { "alive\r", "\n" } << L { "alive" } << 0 << false;
    QTest::addRow("one byte at a time") << L { "a", "l", "i", "v", "e", "\r", "\n" } << L { "alive" } << 0 << false;
    QTest::addRow("lone LF and CR are bytes") << L { "a\nb\rc\r\n" } << L { "a\nb\rc" } << 0 << false;
    // Only the CR directly before the LF ends the line, so the first CR stays in it.
    QTest::addRow("CR CR LF") << L { "a\r\r\n" } << L { "a\r" } << 0 << false;
    // The length is given because the literal holds a NUL: p,a,NUL,u,s,e,CR,LF,a,l,i,v,e,CR,LF is
    // 15 bytes.
    QTest::addRow("NUL is a byte, next line kept") << L { QByteArray("pa\0use\r\nalive\r\n", 15) }
                                                   << L { QByteArray("pa\0use", 6), "alive" } << 0 << false;
    QTest::addRow("empty line") << L { "\r\nalive\r\n" } << L { "", "alive" } << 0 << false;
    // "pau" has no line end yet, so its 3 bytes wait.
    QTest::addRow("unfinished rest waits") << L { "alive\r\npau" } << L { "alive" } << 3 << false;
    QTest::addRow("longest line, unfinished") << L { full } << L() << full.size() << false;
    // A CR after a full bound may still begin a line end, so bound plus one byte is not overfull
    // here.
    QTest::addRow("longest line and its CR") << L { full + '\r' } << L() << full.size() + 1 << false;
    QTest::addRow("longest line, ended") << L { full, "\r\n" } << L { full } << 0 << false;
    // Bound plus one non-CR byte can no longer fit a line, so it is overfull.
    QTest::addRow("one byte too many") << L { full + 'a' } << L() << full.size() + 1 << true;
    QTest::addRow("one byte too many with a CR") << L { full + "a\r" } << L() << full.size() + 2 << true;
    // 2000 lines in a single append check that the drain loop takes them all.
    QTest::addRow("many lines in one piece") << L { QByteArray("alive\r\n").repeated(2000) }
                                             << QVector<QByteArray>(2000, "alive").toList() << 0 << false;
}

void TestServiceLineBuffer::lines()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(int, pending);
    QFETCH(bool, overfull);

    QtControlLineBuffer buffer;
    QCOMPARE(feed(&buffer, pieces), lines);
    QCOMPARE(buffer.pendingSize(), pending);
    QCOMPARE(buffer.isOverfull(), overfull);
}

void TestServiceLineBuffer::randomCuttings()
{
    // A fixed seed makes every round, and any failing one, repeat exactly.
    QRandomGenerator random(20240611);
    // Few distinct bytes, so CR, LF, NUL and their neighbours meet often.
    const QByteArray alphabet("ab\r\n\0\xc3\xa9", 7);
    for (int round = 0; round < 300; ++round) {
        QByteArray stream;
        // Between 1 and 39 lines; the last gets no CR LF, so the stream may end with an unfinished
        // rest.
        const int count = random.bounded(1, 40);
        for (int i = 0; i < count; ++i) {
            QByteArray line;
            // Lines are 0 to 11 random bytes and may themselves hold CR LF or end in CR, giving CR
            // CR LF at a join; the reference splits the joined stream, so such bytes count as the
            // stream has them.
            for (int length = random.bounded(0, 12); line.size() < length;)
                line += alphabet.at(random.bounded(alphabet.size()));
            stream += line + (i + 1 < count ? "\r\n" : "");
        }
        // The reference: the uncut stream split at each CR LF, in order.
        QList<QByteArray> expected;
        int start = 0;
        // Each search starts past the previous CR LF, so after the loop start is where the
        // unfinished rest begins; for "a\r\nb" it ends at 3.
        for (int end = stream.indexOf("\r\n"); end >= 0; end = stream.indexOf("\r\n", start)) {
            expected.append(stream.mid(start, end - start));
            start = end + 2;
        }
        QList<QByteArray> pieces;
        for (int at = 0; at < stream.size();) {
            // Pieces of 1 to 8 bytes; mid clips the last one at the stream's end.
            const int size = random.bounded(1, 9);
            pieces.append(stream.mid(at, size));
            at += size;
        }
        QtControlLineBuffer buffer;
        QCOMPARE(feed(&buffer, pieces), expected);
        // What waits is exactly the bytes after the last CR LF.
        QCOMPARE(buffer.pendingSize(), stream.size() - start);
    }
}

QTEST_GUILESS_MAIN(TestServiceLineBuffer)
#include "tst_servicelinebuffer.moc"
