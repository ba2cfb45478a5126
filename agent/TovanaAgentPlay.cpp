// TovanaAgent, Play area: writes the page's media addresses into a playlist, fetches a subtitle,
// ends the player this agent started before and starts the requested one. Agent thread.
#include "TovanaAgent.h"
#include "OrvyJsonAPI.h"
#include "PlayFileStem.h"
#include "ProcessIdentity.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStandardPaths>
#include <QStringList>
#include <QTime>

namespace {

// Result codes of Play, as the page sees them in "return".
enum PlayResult {
    Started = 0,
    NotInstalled = -1,
    NoUrl = -2,
    PlaylistFailed = -3,
    NoFiles = -4,
    LaunchFailed = -6,
};

struct WindowOptions
{
    bool videoOnTop = true;
    bool fullscreen = false;
};

// What the walk through "files" collects.
struct MediaList
{
    std::string playlistText;
    bool subFileMet = false;
    std::string subFileAddress;
};

// The writable application-data folder followed by "/Kestrune/" and the name, created when missing.
QString cacheFolder(const QString &name)
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/Kestrune/") + name;
    if (!QDir(path).exists())
        QDir().mkpath(path);
    return path;
}

// One playlist line from a page-given URL. VLC reads the playlist as M3U and obeys option lines
// there, so a URL must never break into several lines: tab, CR and LF are dropped (as URL parsers
// do) and every other control character is percent-encoded.
std::string playlistLine(const QString &url)
{
    QString line;
    line.reserve(url.size());
    for (const QChar c : url) {
        const ushort code = c.unicode();
        if (code == '\t' || code == '\r' || code == '\n')
            continue;
        const bool control = code < 0x20 || code == 0x7f || (code >= 0x80 && code <= 0x9f);
        if (!control) {
            line.append(c);
            continue;
        }
        for (const char byte : QString(c).toUtf8())
            line += QLatin1Char('%') + QString::number(uchar(byte), 16).toUpper().rightJustified(2, QLatin1Char('0'));
    }
    return line.toStdString() + '\n';
}

// "video-on-top" and "fullscreen" from "arguments"; an entry that has "video-on-top" is read for
// that member only, and later entries override earlier ones.
WindowOptions readWindowOptions(const QJsonObject &params)
{
    WindowOptions options;
    const QJsonArray entries = params.value(QStringLiteral("arguments")).toArray();
    for (const QJsonValue &entry : entries) {
        if (!entry.isObject())
            continue;
        const QJsonObject argument = entry.toObject();
        if (argument.contains(QStringLiteral("video-on-top")))
            options.videoOnTop = argument.value(QStringLiteral("video-on-top")).toBool(true);
        else if (argument.contains(QStringLiteral("fullscreen")))
            options.fullscreen = argument.value(QStringLiteral("fullscreen")).toBool(false);
    }
    return options;
}

// Walks "files" in order: every object with "url" gives one line; for VLC the first object with
// "sub-file" names the subtitle, even when its text is empty.
MediaList readMediaList(const QJsonArray &files, bool readSubFile)
{
    MediaList media;
    for (const QJsonValue &entry : files) {
        if (!entry.isObject())
            continue;
        const QJsonObject file = entry.toObject();
        if (file.contains(QStringLiteral("url")))
            media.playlistText += playlistLine(file.value(QStringLiteral("url")).toString());
        if (readSubFile && !media.subFileMet && file.contains(QStringLiteral("sub-file"))) {
            media.subFileMet = true;
            media.subFileAddress = file.value(QStringLiteral("sub-file")).toString().toStdString();
        }
    }
    return media;
}

QString playlistExtension(const std::string &application)
{
    return application == "vlc" ? QStringLiteral(".list") : QStringLiteral(".m3u");
}

bool isPlayerKey(const std::string &application)
{
    return application == "vlc" || application == "elmedia" || application == "potplayer";
}

QJsonObject playReply(const QJsonObject &request)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("action"), QStringLiteral("Play"));
    if (request.contains(QStringLiteral("id")))
        reply.insert(QStringLiteral("id"), request.value(QStringLiteral("id")));
    return reply;
}

} // namespace

void TovanaAgent::onPlay(lws *wsi, const QJsonObject &request, const std::string &application)
{
    const bool vlc = application == "vlc";
    const QString playlistFolder = cacheFolder(QStringLiteral("playlist"));
    const QString stem = PlayFileStem::reserve(QTime::currentTime());
    const QString playlistPath = playlistFolder + QLatin1Char('/') + stem + playlistExtension(application);

    if (!isPlayerKey(application)) {
        sendUnsupport(wsi);
        return;
    }
    QJsonObject reply = playReply(request);
    if (!getPlayerExist(application)) {
        reply.insert(QStringLiteral("return"), NotInstalled);
        sendMessage(wsi, OrvyJsonAPI::StringFromJson(reply));
        return;
    }

    int code = Started;
    std::string program;
    std::vector<std::string> arguments;
    bool subFileMet = false;
    bool downloaded = false;

    QFile playlist(playlistPath);
    const QJsonObject params = request.value(QStringLiteral("params")).toObject();
    if (!playlist.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        code = PlaylistFailed;
    } else if (!params.contains(QStringLiteral("files"))) {
        code = NoFiles;
    } else {
        const WindowOptions window = vlc ? readWindowOptions(params) : WindowOptions();
        const MediaList media = readMediaList(params.value(QStringLiteral("files")).toArray(), vlc);
        subFileMet = media.subFileMet;
        if (media.playlistText.empty()) {
            code = NoUrl;
        } else {
            playlist.write(media.playlistText.data(), qint64(media.playlistText.size()));
            program = playerPath(application);
            arguments.push_back(playlistPath.toStdString());
            if (vlc) {
                if (window.videoOnTop)
                    arguments.push_back("--video-on-top");
                if (window.fullscreen)
                    arguments.push_back("--fullscreen");
                if (!media.subFileAddress.empty()) {
                    const QString subFilePath = cacheFolder(QStringLiteral("subfiles"))
                        + QLatin1Char('/') + stem + QStringLiteral(".srt");
                    downloaded = fetchFile(media.subFileAddress.c_str(), subFilePath.toUtf8().constData());
                    if (downloaded)
                        arguments.push_back("--sub-file=" + subFilePath.toStdString());
                }
            }
        }
    }
    playlist.close();

    killApp();

    if (vlc && subFileMet)
        reply.insert(QStringLiteral("download_subfile_result"), downloaded);

    // The catalogue may have lost the path since the installation check: nothing can start then.
    if (code == Started && program.empty())
        code = NotInstalled;

    if (code == Started) {
        if (m_callback && m_callback(program, arguments, &m_playerPid))
            m_playerStartTime = ProcessIdentity::startTime(m_playerPid);
        else
            code = LaunchFailed;
    } else {
        playlist.remove();
    }

    reply.insert(QStringLiteral("return"), code);
    sendMessage(wsi, OrvyJsonAPI::StringFromJson(reply));
}
