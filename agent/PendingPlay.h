// PendingPlay: a Play request whose subtitles are being downloaded; the agent finishes it (player,
// reply) when the downloads have ended. Agent thread only.
#ifndef PENDINGPLAY_H
#define PENDINGPLAY_H

#include "PlayRequest.h"
#include "PrivateFile.h"

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

struct lws;

struct PendingPlay
{
    PendingPlay() = default;
    PendingPlay(const PendingPlay &) = delete;
    PendingPlay &operator=(const PendingPlay &) = delete;

    quint64 connectionId = 0;
    lws *connection = nullptr;      // null once the page has closed the connection: no reply then
    std::string application;
    QJsonObject reply;              // "action" and "id" so far
    PlayRequest request;
    int code = PlayStarted;
    QString playlistPath;
    PrivateFile playlist;           // open until the text is written
    std::vector<size_t> downloadItems;      // the item of each subtitle download, in submitted order
    std::vector<QString> downloadPaths;     // where each download goes
    std::vector<std::string> subtitlePaths; // per item: the subtitle that arrived for it, or empty
};

#endif // PENDINGPLAY_H
