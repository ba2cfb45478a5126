// Unit tests of the file stems of Play: the time-of-day format and distinct names.
#include "PlayFileStem.h"

#include <QSet>
#include <QTime>
#include <QtTest>

#include <thread>
#include <vector>

class PlayFileStemTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void formatsTimeOfDay_data();
    void formatsTimeOfDay();
    void sameMillisecondGetsSuffix();
    void simultaneousRequestsNeverShare();
};

void PlayFileStemTest::formatsTimeOfDay_data()
{
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("stem");
    QTest::addRow("afternoon") << QTime(14, 3, 7, 42) << QStringLiteral("140307042");
    QTest::addRow("midnight") << QTime(0, 0, 0, 5) << QStringLiteral("000000005");
    QTest::addRow("last millisecond") << QTime(23, 59, 59, 999) << QStringLiteral("235959999");
}

void PlayFileStemTest::formatsTimeOfDay()
{
    QFETCH(QTime, time);
    QFETCH(QString, stem);
    QCOMPARE(PlayFileStem::reserve(time), stem);
}

void PlayFileStemTest::sameMillisecondGetsSuffix()
{
    const QTime time(10, 20, 30, 400);
    QCOMPARE(PlayFileStem::reserve(time), QStringLiteral("102030400"));
    QCOMPARE(PlayFileStem::reserve(time), QStringLiteral("102030400-1"));
    QCOMPARE(PlayFileStem::reserve(QTime(10, 20, 30, 401)), QStringLiteral("102030401"));
    QCOMPARE(PlayFileStem::reserve(time), QStringLiteral("102030400-2"));
}

void PlayFileStemTest::simultaneousRequestsNeverShare()
{
    // Two agent threads asking for a stem in the same millisecond, many times over.
    const int kRounds = 30;
    QSet<QString> all;
    for (int round = 0; round < kRounds; ++round) {
        const QTime time = QTime(12, 0, 0).addMSecs(round);
        QString first;
        QString second;
        std::thread a([&] { first = PlayFileStem::reserve(time); });
        std::thread b([&] { second = PlayFileStem::reserve(time); });
        a.join();
        b.join();
        QVERIFY2(first != second, qPrintable(first));
        all << first << second;
    }
    QCOMPARE(all.size(), 2 * kRounds);
}

QTEST_GUILESS_MAIN(PlayFileStemTest)
#include "tst_playfilestem.moc"
