// TovanaAgent: one WebSocket endpoint on one local port, with the command protocol it serves.
// Its members are defined in one source file per area: endpoint, commands, Play, catalogue, download.
#ifndef TOVANAAGENT_H
#define TOVANAAGENT_H

#include "MessageAssembly.h"

#include <QObject>
#include <QProcess>
#include <QReadWriteLock>
#include <QString>

#include <libwebsockets.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

class QJsonObject;
class QIODevice;

class TovanaAgent : public QObject
{
    Q_OBJECT

public:
    // Starts a player detached; true when it started, its process id then written through pid.
    typedef bool (*LaunchCallback)(std::string playerPath, std::vector<std::string> arguments, qint64 *pid);
    // Receives libwebsockets' own log lines.
    typedef void (*LogHook)(int level, const char *line);

    // ---- Endpoint (TovanaAgentEndpoint.cpp) ----------------------------------------------
    // Constructed on the main thread; all three strings empty for a plain port.
    TovanaAgent(unsigned short port, const std::string &certFile, const std::string &keyFile,
                const std::string &keyPassPhrase);
    ~TovanaAgent() override;

    bool init();                              // main thread, before the agent thread starts
    void setCallback(LaunchCallback callback);
    static void setLogHook(LogHook hook);     // main thread, before init()
    void process();                           // agent thread: the service loop
    bool term();                              // only when the agent thread is not inside process()
    static void sendMessage(lws *wsi, std::string message); // agent thread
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

    // ---- Download (TovanaAgentDownload.cpp), agent thread -----------------------------------
    bool fetchFile(const char *url, const char *localPath);
    static size_t download_write_callback(char *data, size_t size, size_t count, void *device);

public Q_SLOTS:
    void terminate();                                     // any thread
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    // ---- Endpoint ------------------------------------------------------------------------
    void receive(lws *wsi, const char *data, size_t len); // hands a received piece to the assembly
    void connectionClosed(lws *wsi);                      // drops what the connection left pending

    // ---- Commands ------------------------------------------------------------------------
    void sendUnsupport(lws *wsi);
    void onGetinfo(lws *wsi, const QJsonObject &request);

    // ---- Play (TovanaAgentPlay.cpp) --------------------------------------------------------
    void onPlay(lws *wsi, const QJsonObject &request, const std::string &application);

    // ---- Members, in the order the endpoint fills them ---------------------------------------
    std::atomic_bool m_bStop;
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
    MessageAssembly m_assembly;    // pending text per connection; agent thread only

    static std::map<std::string, QString> m_mapPlayerPath; // guarded by m_catalogueLock
    static QReadWriteLock m_catalogueLock;
    static LogHook m_logHook;
};

#endif // TOVANAAGENT_H
