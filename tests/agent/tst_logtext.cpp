// Tests of LogText: texts as they are written to the debug log, bounded in length.
#include "LogText.h"

#include <QtTest>

class LogTextTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clipped_data();
    void clipped();
};

void LogTextTest::clipped_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("logged");

    const QByteArray full(1024, 'a');
    QTest::addRow("short") << QByteArray("{\"action\":\"Getinfo\"}") << QByteArray("{\"action\":\"Getinfo\"}");
    QTest::addRow("exactly the bound") << full << full;
    QTest::addRow("one byte over") << (full + 'b') << (full + "... (1025 bytes in all)");
    QTest::addRow("three megabytes") << QByteArray(3 * 1024 * 1024, 'c')
                                     << (QByteArray(1024, 'c') + "... (3145728 bytes in all)");
    // A two-byte character across the bound is left out whole rather than cut in half.
    const QByteArray split = QByteArray(1023, 'a') + "\xc3\xbc" + "zz";
    QTest::addRow("character across the bound") << split << (QByteArray(1023, 'a') + "... (1027 bytes in all)");
}

void LogTextTest::clipped()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, logged);
    QCOMPARE(QByteArray::fromStdString(LogText::clipped(text.toStdString())), logged);
}

QTEST_APPLESS_MAIN(LogTextTest)
#include "tst_logtext.moc"
