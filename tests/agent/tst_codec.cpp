// Tests of OrvyJsonAPI: which texts are JSON documents, what they decode to, and the compact output.
#include "OrvyJsonAPI.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <string>

class CodecTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decode_data();
    void decode();
    void encode_data();
    void encode();
    void instanceIsShared();
};

void CodecTest::decode_data()
{
    // Each row gives the raw bytes, whether IsJsonString must accept them, and the compact text
    // that JsonFromString then StringFromJson must give back.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("isJson");
    QTest::addColumn<QByteArray>("object"); // compact form of JsonFromString's result

    QTest::addRow("object") << QByteArray("{\"action\":\"Getinfo\",\"id\":7}") << true
                            << QByteArray("{\"action\":\"Getinfo\",\"id\":7}");
    // An array is a whole JSON document, so IsJsonString is true, but JsonFromString yields only
    // objects; with no object the result is empty and writes out as "{}".
    QTest::addRow("array is JSON but no object") << QByteArray("[1,2,3]") << true << QByteArray("{}");
    QTest::addRow("empty text") << QByteArray("") << false << QByteArray("{}");
    QTest::addRow("opening brace alone") << QByteArray("{") << false << QByteArray("{}");
    QTest::addRow("unfinished object") << QByteArray("{\"action\":\"Get") << false << QByteArray("{}");
    QTest::addRow("plain words") << QByteArray("hello there") << false << QByteArray("{}");
    // A top-level number or string is not taken as JSON, so only objects and arrays pass
    // IsJsonString.
    QTest::addRow("bare number") << QByteArray("42") << false << QByteArray("{}");
    QTest::addRow("bare string") << QByteArray("\"text\"") << false << QByteArray("{}");
    // Anything after the first complete value, a second object or words, makes the whole text
    // fail, and the decoded result is empty.
    QTest::addRow("two objects back to back") << QByteArray("{\"a\":1}{\"b\":2}") << false << QByteArray("{}");
    QTest::addRow("object then words") << QByteArray("{\"a\":1} trailing") << false << QByteArray("{}");
    QTest::addRow("white space around") << QByteArray(" \t\r\n{\"a\":1}\n \t") << true << QByteArray("{\"a\":1}");
    // The explicit length of 15 (7 bytes of object, the NUL, 7 of "garbage") keeps the NUL and
    // what follows in the array; the object before the NUL is what counts.
    QTest::addRow("NUL ends a complete object")
        << QByteArray("{\"a\":1}\0garbage", 15) << true << QByteArray("{\"a\":1}");
    // Length 10 keeps the NUL; the 5 bytes before it are an unfinished object, so the text is
    // refused.
    QTest::addRow("NUL cuts an object short")
        << QByteArray("{\"a\":\0\"b\"}", 10) << false << QByteArray("{}");
    // The bytes 0xff and 0xfe do not make the text fail; each comes out as its own U+FFFD, three
    // bytes apiece.
    QTest::addRow("invalid UTF-8 in a value")
        << QByteArray("{\"a\":\"x\xff\xfey\"}") << true << QByteArray("{\"a\":\"x\xef\xbf\xbd\xef\xbf\xbdy\"}");
    QTest::addRow("UTF-8 value kept") << QByteArray("{\"t\":\"gr\xc3\xbc\xc3\x9f\"}") << true
                                      << QByteArray("{\"t\":\"gr\xc3\xbc\xc3\x9f\"}");
    // Output keys are in ascending order whatever the input order, and nested arrays keep true and
    // null as written.
    QTest::addRow("keys come out ascending") << QByteArray("{\"z\":1,\"a\":[true,null]}") << true
                                             << QByteArray("{\"a\":[true,null],\"z\":1}");
}

void CodecTest::decode()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, isJson);
    QFETCH(QByteArray, object);

    // Building the string with an explicit size keeps any NUL bytes of the row in the text handed
    // to the codec.
    const std::string input(text.constData(), size_t(text.size()));
    QCOMPARE(OrvyJsonAPI::IsJsonString(input), isJson);
    // A round trip: decode, then write compactly, compared byte for byte with the expected form.
    const std::string written = OrvyJsonAPI::StringFromJson(OrvyJsonAPI::JsonFromString(input));
    QCOMPARE(QByteArray::fromStdString(written), object);
}

void CodecTest::encode_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<QByteArray>("text");

    QTest::addRow("empty object") << QJsonObject() << QByteArray("{}");
    QTest::addRow("return 0") << QJsonObject{{"return", 0}} << QByteArray("{\"return\":0}");
    // "Text" sorts before "return" because upper-case letters come before lower-case ones in key
    // order.
    QTest::addRow("Unsupport reply") << QJsonObject{{"return", -5}, {"Text", "Unsupport"}}
                                     << QByteArray("{\"Text\":\"Unsupport\",\"return\":-5}");
    QTest::addRow("NUL inside a value is escaped")
        << QJsonObject{{"t", QString(QChar(0)) + "x"}} << QByteArray("{\"t\":\"\\u0000x\"}");
    // Sorting reaches nested objects too ("x" before "y"), a null value is written as null, and no
    // spaces appear anywhere.
    QTest::addRow("nested, no spaces")
        << QJsonObject{{"b", QJsonArray{1, "two", QJsonObject{{"y", 1}, {"x", false}}}}, {"a", QJsonValue()}}
        << QByteArray("{\"a\":null,\"b\":[1,\"two\",{\"x\":false,\"y\":1}]}");
}

void CodecTest::encode()
{
    QFETCH(QJsonObject, object);
    QFETCH(QByteArray, text);
    QCOMPARE(QByteArray::fromStdString(OrvyJsonAPI::StringFromJson(object)), text);
}

void CodecTest::instanceIsShared()
{
    // Two calls must hand back the same non-null pointer.
    OrvyJsonAPI *first = OrvyJsonAPI::getInstance();
    QVERIFY(first);
    QCOMPARE(OrvyJsonAPI::getInstance(), first);
}

// No application object is made; these tests need neither an event loop nor a GUI.
QTEST_APPLESS_MAIN(CodecTest)
#include "tst_codec.moc"
