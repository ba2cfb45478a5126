// Tests of what a Play request turns into: the addresses that become playlist items, the playlist
// text with its subtitle lines, and the player's arguments.
#include "PlayRequest.h"
#include "WebAddress.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// A parse failure or a non-object document yields an empty object, so malformed rows still reach
// read().
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

class PlayRequestTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void addresses_data();
    void addresses();
    void readsItemsAndCodes_data();
    void readsItemsAndCodes();
    void playlistText();
    void arguments_data();
    void arguments();
};

void PlayRequestTest::addresses_data()
{
    QTest::addColumn<QString>("url");
    // A non-empty line is the exact text written to the playlist for that address.
    QTest::addColumn<QByteArray>("line"); // empty: not playable

    QTest::addRow("https") << "https://media.example/a.mkv" << QByteArray("https://media.example/a.mkv");
    QTest::addRow("http with port and query") << "http://127.0.0.1:8000/a.mp4?x=1#t" << QByteArray("http://127.0.0.1:8000/a.mp4?x=1#t");
    QTest::addRow("scheme in upper case") << "HTTPS://media.example/a" << QByteArray("HTTPS://media.example/a");
    QTest::addRow("IPv6 host") << "http://[::1]:8000/a" << QByteArray("http://[::1]:8000/a");
    QTest::addRow("user information") << "http://u:p@media.example/a" << QByteArray("http://u:p@media.example/a");
    // Outer whitespace is trimmed. CR, LF and tab are removed inside the address without being
    // encoded, which joins "m.ex" and "ample" into "m.example".
    QTest::addRow("surrounding spaces trimmed") << "  https://m.example/a  " << QByteArray("https://m.example/a");
    QTest::addRow("line breaks and tabs dropped") << "https://m.ex\r\nample/\ta" << QByteArray("https://m.example/a");
    // Other control characters are percent-encoded byte by byte in UTF-8: "\x01" becomes %01, and
    // the two bytes C2 85 become %C2%85.
    QTest::addRow("control character encoded") << QString::fromUtf8("https://m.example/a\x01" "b\xc2\x85")
                                                << QByteArray("https://m.example/a%01b%C2%85");
    // Non-ASCII text that is not a control character stays as raw UTF-8.
    QTest::addRow("UTF-8 kept") << QString::fromUtf8("https://m.example/gr\xc3\xbc\xc3\x9f")
                                << QByteArray("https://m.example/gr\xc3\xbc\xc3\x9f");

    // A line that begins with '#' after any leading blanks or tabs is refused, so an address can
    // never become a playlist option or directive.
    QTest::addRow("option line") << "#EXTVLCOPT:sub-file=/home/u/private/secret.srt" << QByteArray();
    QTest::addRow("option line after blanks") << "  #EXTVLCOPT:start-time=12" << QByteArray();
    QTest::addRow("option line after a tab") << "\t#EXTINF:5,TITLE" << QByteArray();
    // The line break is dropped before the '#' check, so the '#' ends up inside one ordinary
    // address line and is kept.
    QTest::addRow("option hidden by a line break") << "https://m.example/a\n#EXTVLCOPT:x=1" << QByteArray("https://m.example/a#EXTVLCOPT:x=1");
    // Only http and https with a non-empty host are accepted. Local files, paths, other schemes,
    // look-alike schemes and empty hosts are all refused.
    QTest::addRow("local file") << "file:///home/u/secret.mp4" << QByteArray();
    QTest::addRow("absolute path") << "/home/u/secret.mp4" << QByteArray();
    QTest::addRow("relative path") << "../../home/u/secret.mp4" << QByteArray();
    QTest::addRow("another scheme") << "smb://server/share/a.mkv" << QByteArray();
    QTest::addRow("scheme look-alike") << "httpx://media.example/a" << QByteArray();
    QTest::addRow("no host") << "http:///etc/passwd" << QByteArray();
    QTest::addRow("no host, only a port") << "http://:80/a" << QByteArray();
    QTest::addRow("no host, only user information") << "http://user@/a" << QByteArray();
    QTest::addRow("empty") << "" << QByteArray();
    QTest::addRow("spaces only") << "   " << QByteArray();
    QTest::addRow("scheme only") << "https://" << QByteArray();
}

void PlayRequestTest::addresses()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, line);
    QCOMPARE(QByteArray::fromStdString(WebAddress::playlistLine(url)), line);
}

void PlayRequestTest::readsItemsAndCodes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("vlc");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("items");
    QTest::addColumn<bool>("subtitleNamed");
    QTest::addColumn<bool>("subtitleOnSkipped");

    // PlayNoFiles covers a missing or non-object "params" and a missing "files". PlayNoUrl covers
    // a "files" value that is present but yields no playable item.
    QTest::addRow("params not an object") << QByteArray("{\"params\":\"text\"}") << true << int(PlayNoFiles) << 0 << false << false;
    QTest::addRow("no files") << QByteArray("{\"params\":{\"arguments\":[]}}") << true << int(PlayNoFiles) << 0 << false << false;
    QTest::addRow("files not an array") << QByteArray("{\"params\":{\"files\":{\"url\":\"http://a/\"}}}") << true << int(PlayNoUrl) << 0 << false << false;
    // Bare strings in "files" are not read as items; only objects with a string "url" count.
    QTest::addRow("strings only") << QByteArray("{\"params\":{\"files\":[\"http://a/\"]}}") << false << int(PlayNoUrl) << 0 << false << false;
    QTest::addRow("url not a string") << QByteArray("{\"params\":{\"files\":[{\"url\":7}]}}") << true << int(PlayNoUrl) << 0 << false << false;
    QTest::addRow("only unplayable urls") << QByteArray("{\"params\":{\"files\":[{\"url\":\"file:///a\"},{\"url\":\"#EXTM3U\"}]}}")
                                          << true << int(PlayNoUrl) << 0 << false << false;
    // "/a" and the empty object are skipped and the two http entries remain, so the request still
    // starts.
    QTest::addRow("skipped and played")
        << QByteArray("{\"params\":{\"files\":[{\"url\":\"/a\"},{\"url\":\"http://m/b\"},{},{\"url\":\"http://m/c\"}]}}")
        << true << int(PlayStarted) << 2 << false << false;
    QTest::addRow("subtitle per item")
        << QByteArray("{\"params\":{\"files\":[{\"url\":\"http://m/a\",\"sub-file\":\"http://m/a.srt\"},{\"url\":\"http://m/b\"}]}}")
        << true << int(PlayStarted) << 2 << true << false;
    // A "sub-file" on an entry with no usable url still marks a subtitle as named, and also flags
    // that it sat on a skipped entry.
    QTest::addRow("subtitle on a skipped entry")
        << QByteArray("{\"params\":{\"files\":[{\"sub-file\":\"http://m/x.srt\"},{\"url\":\"http://m/b\"}]}}")
        << true << int(PlayStarted) << 1 << true << true;
    // With the vlc flag false, "sub-file" is not read at all.
    QTest::addRow("subtitles ignored for elmedia")
        << QByteArray("{\"params\":{\"files\":[{\"url\":\"http://m/a\",\"sub-file\":\"http://m/a.srt\"}]}}")
        << false << int(PlayStarted) << 1 << false << false;
}

void PlayRequestTest::readsItemsAndCodes()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, vlc);
    QFETCH(int, code);
    QFETCH(int, items);
    QFETCH(bool, subtitleNamed);
    QFETCH(bool, subtitleOnSkipped);
    const PlayRequest play = PlayRequest::read(object(request.constData()), vlc);
    QCOMPARE(play.code(), code);
    QCOMPARE(int(play.items().size()), items);
    QCOMPARE(play.subtitleNamed(), subtitleNamed);
    QCOMPARE(play.subtitleOnSkippedEntry(), subtitleOnSkipped);
}

void PlayRequestTest::playlistText()
{
    // Four items, three of which name a subtitle address.
    const PlayRequest play = PlayRequest::read(object(
        "{\"params\":{\"files\":["
        "{\"url\":\"http://m/a.mkv\",\"sub-file\":\"http://m/a.srt\"},"
        "{\"url\":\"http://m/b.mkv\"},"
        "{\"url\":\"http://m/c.mkv\",\"sub-file\":\"http://m/c.srt\"},"
        "{\"url\":\"http://m/d.mkv\",\"sub-file\":\"http://m/missing.srt\"}]}}"), true);
    QCOMPARE(play.items().at(0).subtitleAddress, std::string("http://m/a.srt"));
    QCOMPARE(play.items().at(1).subtitleNamed, false);
    // The fourth subtitle did not arrive: its item plays without one.
    const std::string text = play.playlistText({"/cache/s_1.srt", "", "/cache/s 3.srt", ""});
    QCOMPARE(QByteArray::fromStdString(text),
             QByteArray("#EXTM3U\n"
                        "#EXTVLCOPT:sub-file=/cache/s_1.srt\nhttp://m/a.mkv\n"
                        "http://m/b.mkv\n"
                        "#EXTVLCOPT:sub-file=/cache/s 3.srt\nhttp://m/c.mkv\n"
                        "http://m/d.mkv\n"));
    // An empty list gives no option lines at all, even for items that named a subtitle.
    QCOMPARE(QByteArray::fromStdString(play.playlistText({})),
             QByteArray("#EXTM3U\nhttp://m/a.mkv\nhttp://m/b.mkv\nhttp://m/c.mkv\nhttp://m/d.mkv\n"));
}

void PlayRequestTest::arguments_data()
{
    // Each row holds only the "params" object; arguments() wraps it as a full request before
    // reading.
    QTest::addColumn<QByteArray>("params");
    QTest::addColumn<bool>("vlc");
    QTest::addColumn<QStringList>("arguments");

    // With the vlc flag set and no arguments, the list is the program followed by --video-on-top
    // as the default.
    QTest::addRow("vlc defaults") << QByteArray("{}") << true << QStringList{"P", "--video-on-top"};
    // When an entry sets video-on-top, its fullscreen key in the same entry leaves no trace in the
    // result.
    QTest::addRow("video-on-top entry hides its fullscreen")
        << QByteArray("{\"arguments\":[{\"video-on-top\":false,\"fullscreen\":true}]}") << true << QStringList{"P"};
    QTest::addRow("fullscreen") << QByteArray("{\"arguments\":[{\"fullscreen\":true}]}") << true
                                << QStringList{"P", "--video-on-top", "--fullscreen"};
    // The final list keeps --video-on-top and drops --fullscreen. Fullscreen is last set false,
    // video-on-top ends up on after the entry holding the string "yes", and the number 7 adds
    // nothing.
    QTest::addRow("later entries override")
        << QByteArray("{\"arguments\":[{\"fullscreen\":true},{\"video-on-top\":false},{\"fullscreen\":false},{\"video-on-top\":\"yes\"},7]}")
        << true << QStringList{"P", "--video-on-top"};
    // With the vlc flag false, options are ignored and only the program is returned.
    QTest::addRow("elmedia gets the playlist alone") << QByteArray("{\"arguments\":[{\"fullscreen\":true}]}") << false
                                                     << QStringList{"P"};
}

void PlayRequestTest::arguments()
{
    QFETCH(QByteArray, params);
    QFETCH(bool, vlc);
    QFETCH(QStringList, arguments);
    const QJsonObject request{{QStringLiteral("params"), QJsonDocument::fromJson(params).object()}};
    QStringList given;
    // The first returned argument is the program string handed to arguments(), here "P".
    for (const std::string &argument : PlayRequest::read(request, vlc).arguments("P"))
        given << QString::fromStdString(argument);
    QCOMPARE(given, arguments);
}

QTEST_APPLESS_MAIN(PlayRequestTest)
#include "tst_playrequest.moc"
