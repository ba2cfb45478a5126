// Tests of GetinfoReply: the text set together from cached parts is exactly the serialised object.
#include "GetinfoReply.h"
#include "OrvyJsonAPI.h"

#include <QJsonArray>
#include <QtTest>

class GetinfoReplyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textIsTheSerialisedObject_data();
    void textIsTheSerialisedObject();
    void workedExample();
};

void GetinfoReplyTest::textIsTheSerialisedObject_data()
{
    QTest::addColumn<bool>("vlc");
    QTest::addColumn<bool>("elmedia");
    QTest::addColumn<QString>("requestText");
    // The id values cover number forms a double cannot hold exactly, escapes including a surrogate
    // pair, a string that looks like a member of the reply, nested values with unsorted keys, and
    // null and false, so every way of writing the id is checked.
    const QList<QPair<const char *, QString>> requests = {
        { "no id", QStringLiteral("{\"action\":\"Getinfo\"}") },
        { "whole number", QStringLiteral("{\"id\":7}") },
        { "negative fraction", QStringLiteral("{\"id\":-1.5}") },
        { "huge number", QStringLiteral("{\"id\":1e300}") },
        { "beyond 2^53", QStringLiteral("{\"id\":9007199254740993}") },
        { "string with escapes", QStringLiteral("{\"id\":\"a\\\"b\\\\c\\n\\u0001\\u00e9\\ud83d\\ude00\"}") },
        { "string naming a member", QStringLiteral("{\"id\":\",\\\"support\\\":\"}") },
        { "empty string", QStringLiteral("{\"id\":\"\"}") },
        { "object with unsorted keys", QStringLiteral("{\"id\":{\"z\":1,\"a\":[true,null]}}") },
        { "array", QStringLiteral("{\"id\":[1,\"two\",{\"three\":3}]}") },
        { "null", QStringLiteral("{\"id\":null}") },
        { "false", QStringLiteral("{\"id\":false}") },
    };
    const char *installed[] = { "neither", "vlc", "elmedia", "both" };
    // Bit 0 of players sets vlc and bit 1 sets elmedia: 0 to 3 give neither, vlc, elmedia, both,
    // so 4 × 12 rows, named like "both, array".
    for (int players = 0; players < 4; ++players) {
        for (const auto &request : requests)
            QTest::addRow("%s, %s", installed[players], request.first)
                << bool(players & 1) << bool(players & 2) << request.second;
    }
}

void GetinfoReplyTest::textIsTheSerialisedObject()
{
    QFETCH(bool, vlc);
    QFETCH(bool, elmedia);
    QFETCH(QString, requestText);
    const QJsonObject request = OrvyJsonAPI::JsonFromString(requestText.toStdString());
    // The text pieced together by GetinfoReply::text must equal, byte for byte, the compact
    // writing of the object GetinfoReply::object builds from the same inputs.
    QCOMPARE(QByteArray::fromStdString(GetinfoReply::text(vlc, elmedia, request)),
             QByteArray::fromStdString(OrvyJsonAPI::StringFromJson(GetinfoReply::object(vlc, elmedia, request))));
}

void GetinfoReplyTest::workedExample()
{
    const QJsonObject request = OrvyJsonAPI::JsonFromString("{\"action\":\"Getinfo\",\"id\":7}");
    // With only VLC installed, applications lists just "vlc" while support still lists both
    // players, only VLC with arguments; the request's id 7 appears, and all keys are in ascending
    // order.
    QCOMPARE(QByteArray::fromStdString(GetinfoReply::text(true, false, request)),
             QByteArray("{\"action\":\"Getinfo\",\"applications\":[\"vlc\"],\"id\":7,\"support\":[{\"arguments\":"
                        "[\"fullscreen\",\"video-on-top\",\"sub-file\"],\"display_name\":\"VLC\",\"player\":\"vlc\"},"
                        "{\"display_name\":\"Elmedia Player\",\"player\":\"elmedia\"}],\"version\":\"1.1.0.18025\"}"));
}

// An application object without a GUI is made before the tests run.
QTEST_GUILESS_MAIN(GetinfoReplyTest)
#include "tst_getinforeply.moc"
