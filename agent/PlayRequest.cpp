// PlayRequest: reading "params" of a Play request, and the playlist and arguments made from it.
#include "PlayRequest.h"
#include "WebAddress.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

PlayRequest PlayRequest::read(const QJsonObject &request, bool vlc)
{
    PlayRequest play;
    play.m_vlc = vlc;
    // A "params" that is not an object counts as an empty one.
    const QJsonObject params = request.value(QStringLiteral("params")).toObject();
    if (vlc)
        play.readWindowOptions(params);
    if (!params.contains(QStringLiteral("files"))) {
        play.m_code = PlayNoFiles;
        return play;
    }
    play.readFiles(params);
    play.m_code = play.m_items.empty() ? PlayNoUrl : PlayStarted;
    return play;
}

// "video-on-top" and "fullscreen" from "arguments"; an entry that has "video-on-top" is read for
// that member only, and later entries override earlier ones.
void PlayRequest::readWindowOptions(const QJsonObject &params)
{
    const QJsonArray entries = params.value(QStringLiteral("arguments")).toArray();
    for (const QJsonValue &entry : entries) {
        if (!entry.isObject())
            continue;
        const QJsonObject argument = entry.toObject();
        if (argument.contains(QStringLiteral("video-on-top")))
            m_videoOnTop = argument.value(QStringLiteral("video-on-top")).toBool(true);
        else if (argument.contains(QStringLiteral("fullscreen")))
            m_fullscreen = argument.value(QStringLiteral("fullscreen")).toBool(false);
    }
}

// Every object of "files" whose "url" is playable gives one item, in order; for VLC each entry's
// own "sub-file" belongs to its item. A "files" that is not an array counts as an empty one.
void PlayRequest::readFiles(const QJsonObject &params)
{
    const QJsonArray files = params.value(QStringLiteral("files")).toArray();
    for (const QJsonValue &entry : files) {
        if (!entry.isObject())
            continue;
        const QJsonObject file = entry.toObject();
        Item item;
        const QJsonValue url = file.value(QStringLiteral("url"));
        if (url.isString())
            item.line = WebAddress::playlistLine(url.toString());
        if (m_vlc && file.contains(QStringLiteral("sub-file"))) {
            m_subtitleNamed = true;
            item.subtitleNamed = true;
            item.subtitleAddress = file.value(QStringLiteral("sub-file")).toString().toStdString();
        }
        if (item.line.empty()) {
            m_subtitleOnSkippedEntry = m_subtitleOnSkippedEntry || item.subtitleNamed;
            continue;
        }
        m_items.push_back(item);
    }
}

std::string PlayRequest::playlistText(const std::vector<std::string> &subtitlePaths) const
{
    std::string text = "#EXTM3U\n";
    for (size_t i = 0; i < m_items.size(); ++i) {
        // VLC applies an option line to the item that follows it, and to that item only.
        if (i < subtitlePaths.size() && !subtitlePaths[i].empty())
            text += "#EXTVLCOPT:sub-file=" + subtitlePaths[i] + '\n';
        text += m_items[i].line + '\n';
    }
    return text;
}

std::vector<std::string> PlayRequest::arguments(const std::string &playlistPath) const
{
    std::vector<std::string> arguments{playlistPath};
    if (m_vlc && m_videoOnTop)
        arguments.push_back("--video-on-top");
    if (m_vlc && m_fullscreen)
        arguments.push_back("--fullscreen");
    return arguments;
}
