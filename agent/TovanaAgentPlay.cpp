// TovanaAgent, Play area: writes the page's media addresses into a playlist, has the subtitles
// downloaded off the agent thread, ends the player this agent started before and starts the
// requested one. Agent thread.
#include "TovanaAgent.h"
#include "CacheFolders.h"
#include "ConnectionSession.h"
#include "DownloadWorker.h"
#include "OrvyJsonAPI.h"
#include "PlayFileStem.h"
#include "ProcessIdentity.h"

#include <QJsonObject>
#include <QJsonValue>

namespace {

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

// True when every entry that named a subtitle got it attached to its item.
bool allSubtitlesAttached(const PendingPlay &play)
{
    if (play.request.subtitleOnSkippedEntry())
        return false;
    const std::vector<PlayRequest::Item> &items = play.request.items();
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].subtitleNamed && (i >= play.subtitlePaths.size() || play.subtitlePaths[i].empty()))
            return false;
    }
    return true;
}

} // namespace

void TovanaAgent::onPlay(lws *wsi, const QJsonObject &request, const std::string &application)
{
    if (!isPlayerKey(application)) {
        sendUnsupport(wsi);
        return;
    }
    QJsonObject reply = playReply(request);
    if (!getPlayerExist(application)) {
        reply.insert(QStringLiteral("return"), PlayNotInstalled);
        sendMessage(wsi, OrvyJsonAPI::StringFromJson(reply));
        return;
    }

    ConnectionSession *session = ConnectionSession::in(lws_wsi_user(wsi));
    std::unique_ptr<PendingPlay> play(new PendingPlay);
    play->connection = wsi;
    play->connectionId = session ? session->id() : 0;
    play->application = application;
    play->reply = reply;
    play->request = PlayRequest::read(request, application == "vlc");
    const QString stem = PlayFileStem::reserve();
    play->playlistPath = CacheFolders::playlistFolder() + QLatin1Char('/') + stem + playlistExtension(application);
    play->code = play->playlist.create(play->playlistPath) ? play->request.code() : PlayPlaylistFailed;
    play->subtitlePaths.assign(play->request.items().size(), std::string());

    // With subtitles to fetch, the rest waits for them; the connection's later requests wait too.
    const quint64 id = ++m_lastId;
    if (session && play->code == PlayStarted && startDownloads(id, play.get(), stem)) {
        session->setBusy(true);
        m_pendingPlays[id] = std::move(play);
        return;
    }
    finishPlay(play.get());
}

// Hands the play's subtitle downloads to the worker; false when there is none to make.
bool TovanaAgent::startDownloads(quint64 id, PendingPlay *play, const QString &stem)
{
    std::vector<DownloadWorker::Request> downloads;
    const std::vector<PlayRequest::Item> &items = play->request.items();
    QString folder;
    for (size_t i = 0; i < items.size(); ++i) {
        // An empty address is never fetched; it counts as a subtitle that did not arrive.
        if (!items[i].subtitleNamed || items[i].subtitleAddress.empty())
            continue;
        if (folder.isEmpty())
            folder = CacheFolders::subtitleFolder();
        const QString path = folder + QLatin1Char('/') + stem + QLatin1Char('_')
            + QString::number(i + 1) + QStringLiteral(".srt");
        downloads.push_back(DownloadWorker::Request{items[i].subtitleAddress, path});
        play->downloadItems.push_back(i);
        play->downloadPaths.push_back(path);
    }
    if (downloads.empty())
        return false;
    if (!m_downloads) {
        lws_context *context = m_pContext;
        m_downloads.reset(new DownloadWorker([context] { lws_cancel_service(context); }));
    }
    return m_downloads->submit(id, std::move(downloads));
}

// Agent thread, woken by the download worker: the Plays whose downloads have all ended go on.
void TovanaAgent::onDownloadsFinished()
{
    if (!m_downloads)
        return;
    for (const DownloadWorker::Result &result : m_downloads->takeResults()) {
        const auto entry = m_pendingPlays.find(result.job);
        if (entry == m_pendingPlays.end())
            continue;
        std::unique_ptr<PendingPlay> play = std::move(entry->second);
        m_pendingPlays.erase(entry);
        for (size_t k = 0; k < result.arrived.size() && k < play->downloadItems.size(); ++k) {
            if (result.arrived[k])
                play->subtitlePaths[play->downloadItems[k]] = play->downloadPaths[k].toStdString();
        }
        lws *wsi = play->connection;
        finishPlay(play.get());
        if (ConnectionSession *session = wsi ? ConnectionSession::in(lws_wsi_user(wsi)) : nullptr) {
            session->setBusy(false);
            serveWork(wsi);
        }
    }
}

// The page closed its connection: its Plays still finish (files, player), without a reply.
void TovanaAgent::forgetConnection(quint64 connectionId)
{
    for (auto &entry : m_pendingPlays) {
        if (entry.second->connectionId == connectionId)
            entry.second->connection = nullptr;
    }
}

// Writes the playlist, ends the earlier player, starts the new one and replies.
void TovanaAgent::finishPlay(PendingPlay *play)
{
    const bool vlc = play->application == "vlc";
    int code = play->code;
    if (code == PlayStarted) {
        const std::string text = play->request.playlistText(play->subtitlePaths);
        if (!play->playlist.write(text.data(), text.size()))
            code = PlayPlaylistFailed;
    }
    if (!play->playlist.close() && code == PlayStarted)
        code = PlayPlaylistFailed;

    QStringList files{play->playlistPath};
    for (const std::string &path : play->subtitlePaths) {
        if (!path.empty())
            files << QString::fromStdString(path);
    }

    // The earlier player ends whatever the outcome of this request; its files go with it.
    killApp();
    CacheFolders::remove(m_playFiles);
    m_playFiles.clear();

    QJsonObject reply = play->reply;
    if (vlc && play->request.subtitleNamed())
        reply.insert(QStringLiteral("download_subfile_result"), code == PlayStarted && allSubtitlesAttached(*play));

    // The catalogue may have lost the path since the installation check: nothing can start then.
    const std::string program = playerPath(play->application);
    if (code == PlayStarted && program.empty())
        code = PlayNotInstalled;

    if (code == PlayStarted) {
        if (m_callback && m_callback(program, play->request.arguments(play->playlistPath.toStdString()), &m_playerPid))
            m_playerStartTime = ProcessIdentity::startTime(m_playerPid);
        else
            code = PlayLaunchFailed;
        // A player that could not start leaves its files to the next Play, like a started one.
        m_playFiles = files;
    } else {
        CacheFolders::remove(files);
    }

    reply.insert(QStringLiteral("return"), code);
    if (play->connection)
        sendMessage(play->connection, OrvyJsonAPI::StringFromJson(reply));
}
