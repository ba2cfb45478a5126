// TovanaAgent: one WebSocket endpoint on one local port, with the command protocol it serves.
// Its members are defined in one source file per area: endpoint, commands, Play, catalogue, download.
#ifndef TOVANAAGENT_H
#define TOVANAAGENT_H

#include "PendingPlay.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <libwebsockets.h>

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

class ConnectionSession;
class DownloadWorker;
class QJsonObject;

class TovanaAgent : public QObject
{
    Q_OBJECT

public:
    // Starts a player detached; true when it started, its process id then written through pid.
    typedef bool (*LaunchCallback)(std::string playerPath, std::vector<std::string> arguments, qint64 *pid);
    // Receives libwebsockets' own log lines.
    typedef void (*LogHook)(int level, const char *line);

    // ---- Endpoint (TovanaAgentEndpoint.cpp) ----------------------------------------------
    // Process-wide set-up, once, on the main thread before the first agent is constructed: the
    // cache folders, libcurl, libwebsockets' log hook.
    static void initializeProcess(LogHook hook);
    // Constructed on the main thread; all three strings empty for a plain port.
    TovanaAgent(unsigned short port, const std::string &certFile, const std::string &keyFile,
                const std::string &keyPassPhrase);
    ~TovanaAgent() override;

    bool init();                              // main thread, before the agent thread starts
    QString initError() const;                // why init() failed, for the user
    void setCallback(LaunchCallback callback);
    void process();                           // agent thread: the service loop
    bool term();                              // false (nothing done) while process() still runs
    static void sendMessage(lws *wsi, std::string message); // agent thread: queues a reply
    void onConnected(lws *wsi);               // agent thread

    static int tovana_service_callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len);
    static int mutex_service_callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len);
    static int liveview_service_callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len);

    // ---- Commands (TovanaAgentCommands.cpp), agent thread -----------------------------------
    void onMessage(lws *wsi, std::string message);

    // ---- Catalogue (TovanaAgentCatalogue.cpp) ----------------------------------------------
    static void updatePath();
    static bool getPlayerExist(std::string key);
    static std::string playerPath(const std::string &key); // empty when the catalogue has no such key
    void killApp();                                          // agent thread
    friend class CatalogueTest;
    friend class PlayerTerminationTest;

    // ---- Download (TovanaAgentDownload.cpp) ------------------------------------------------
    // Downloads url into localPath and waits for it; true when the body arrived whole.
    bool fetchFile(const char *url, const char *localPath);

public Q_SLOTS:
    void terminate();                                     // any thread
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    // ---- Endpoint ------------------------------------------------------------------------
    int onHttpRequest(lws *wsi);
    int onConfirmUpgrade(lws *wsi, const char *upgrade);
    int onEstablished(lws *wsi, void *user);
    void onClosed(lws *wsi, void *user);
    int onWritable(lws *wsi);

    // ---- Commands ------------------------------------------------------------------------
    void receive(lws *wsi, const char *data, size_t len); // hands a received piece to the session
    void serveWork(lws *wsi);                             // handles what waits, in order
    void sendUnsupport(lws *wsi);
    void onGetinfo(lws *wsi, const QJsonObject &request);

    // ---- Play (TovanaAgentPlay.cpp) --------------------------------------------------------
    void onPlay(lws *wsi, const QJsonObject &request, const std::string &application);
    bool startDownloads(quint64 id, PendingPlay *play, const QString &stem);
    void finishPlay(PendingPlay *play);
    void onDownloadsFinished();                     // results handed back by the download worker
    void forgetConnection(quint64 connectionId);    // its Plays finish without a reply

    // ---- Members, in the order the endpoint fills them ---------------------------------------
    std::atomic_bool m_bStop;
    std::atomic_bool m_bInLoop;    // process() runs on the agent thread
    quint32 m_nPort;
    lws_context *m_pContext;
    lws_protocols m_protocols[5];
    std::string m_fileCert;
    std::string m_filePrivateKey;
    std::string m_keyPassPhrase;
    lws_context_creation_info m_contextInfo;
    LaunchCallback m_callback;
    qint64 m_playerPid;
    quint64 m_playerStartTime;     // identifies the process behind m_playerPid (0: unknown)
    QString m_initError;

    // Agent thread only.
    quint64 m_lastId = 0;                                      // connections and Plays
    std::map<quint64, std::unique_ptr<PendingPlay>> m_pendingPlays;
    QStringList m_playFiles;       // the files of the Play whose player this agent started last
    std::unique_ptr<DownloadWorker> m_downloads;               // created on the first download

    static std::map<std::string, QString> m_mapPlayerPath; // guarded by m_catalogueLock
    static std::shared_mutex m_catalogueLock; // standard, so that ThreadSanitizer sees what it guards
};

#endif // TOVANAAGENT_H
