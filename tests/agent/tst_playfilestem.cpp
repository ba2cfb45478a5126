// Unit tests of the file stems of Play: the time-of-day format and distinct names.
#include "PlayFileStem.h"

#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <thread>
#include <vector>

class PlayFileStemTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void formatsTimeOfDay_data();
    void formatsTimeOfDay();
    void stampNowIsNineDigits();
    void sameMillisecondGetsSuffix();
    void simultaneousRequestsNeverShare();
};

// Each row gives hour, minute, second and millisecond, and the expected stem pads them to two,
// two, two and three digits: 14, 3, 7, 42 becomes "14" "03" "07" "042", so "140307042".
void PlayFileStemTest::formatsTimeOfDay_data()
{
    QTest::addColumn<QList<int>>("time");
    QTest::addColumn<QString>("stem");
    QTest::addRow("afternoon") << QList<int>{14, 3, 7, 42} << QStringLiteral("140307042");
    QTest::addRow("midnight") << QList<int>{0, 0, 0, 5} << QStringLiteral("000000005");
    QTest::addRow("last millisecond") << QList<int>{23, 59, 59, 999} << QStringLiteral("235959999");
}

void PlayFileStemTest::formatsTimeOfDay()
{
    QFETCH(QList<int>, time);
    QFETCH(QString, stem);
    QCOMPARE(PlayFileStem::stamp(time[0], time[1], time[2], time[3]), stem);
}

void PlayFileStemTest::stampNowIsNineDigits()
{
    const QRegularExpression nineDigits(QStringLiteral("^\\d{9}$"));
    // A thousand readings of the real clock, so the nine-digit padding is checked at whatever time
    // of day the test runs.
    for (int i = 0; i < 1000; ++i) {
        const QString stamp = PlayFileStem::stampNow();
        QVERIFY2(nineDigits.match(stamp).hasMatch(), qPrintable(stamp));
    }
}

void PlayFileStemTest::sameMillisecondGetsSuffix()
{
    // The reserved stems persist between calls: the first request for a stamp returns it bare, and
    // each repeat gets the next counter, "-1" then "-2". Reserving a different stamp in between
    // leaves that count unchanged.
    const QString stamp = QStringLiteral("102030400");
    QCOMPARE(PlayFileStem::reserve(stamp), QStringLiteral("102030400"));
    QCOMPARE(PlayFileStem::reserve(stamp), QStringLiteral("102030400-1"));
    QCOMPARE(PlayFileStem::reserve(QStringLiteral("102030401")), QStringLiteral("102030401"));
    QCOMPARE(PlayFileStem::reserve(stamp), QStringLiteral("102030400-2"));
}

// Both agent threads asking for stems at once, hundreds of times over, from the real clock.
void PlayFileStemTest::simultaneousRequestsNeverShare()
{
    const int kRounds = 500;
    // The optional "-n" suffix is allowed because the two threads can read the same millisecond.
    const QRegularExpression stemShape(QStringLiteral("^\\d{9}(-\\d+)?$"));
    std::vector<QString> first(kRounds);
    std::vector<QString> second(kRounds);
    std::thread a([&] { for (QString &stem : first) stem = PlayFileStem::reserve(); });
    std::thread b([&] { for (QString &stem : second) stem = PlayFileStem::reserve(); });
    a.join();
    b.join();
    QSet<QString> all;
    for (int i = 0; i < kRounds; ++i) {
        QVERIFY2(stemShape.match(first[size_t(i)]).hasMatch(), qPrintable(first[size_t(i)]));
        QVERIFY2(stemShape.match(second[size_t(i)]).hasMatch(), qPrintable(second[size_t(i)]));
        all << first[size_t(i)] << second[size_t(i)];
    }
    // The set holds 1000 entries only if no stem was handed out twice, either within one thread or
    // across both.
    QCOMPARE(all.size(), 2 * kRounds);
}

QTEST_GUILESS_MAIN(PlayFileStemTest)
#include "tst_playfilestem.moc"
