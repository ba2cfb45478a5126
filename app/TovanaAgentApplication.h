// TovanaAgentApplication: creates one WebSocket agent and one thread per listening port,
// and stops and removes them again.
#ifndef TOVANAAGENTAPPLICATION_H
#define TOVANAAGENTAPPLICATION_H

#include "TlsFiles.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <string>
#include <vector>

class QThread;
class TovanaAgent;

class TovanaAgentApplication : public QObject
{
    Q_OBJECT

public:
    TovanaAgentApplication() = default;
    ~TovanaAgentApplication() override;

    void LoadServerKey();                              // main thread
    // Process-wide set-up before the first port: cache folders, libraries, log hook. Main thread.
    void PrepareProcess();
    // Creates a port's agent and thread; the thread starts with StartAgentService. Main thread.
    bool AddListenPort(unsigned short port, bool tls);
    bool IsServing() const;                            // some port is set up
    QString FailureText() const;                       // why ports could not be set up
    void StartAgentService();                          // main thread
    void StopAgentService();                           // main thread
    void RemoveService();                              // main thread

    // libwebsockets' log hook; any thread.
    static void lwsl_syslog(int level, const char *line);
    // The player launcher handed to every agent; runs on the agent's thread.
    static bool open_player(std::string playerPath, std::vector<std::string> arguments, qint64 *pid);

    // The private-key pass phrase: KESTRUNE_KEY_PASSPHRASE, else the first line of a server.pass
    // next to the executable that only its owner may read; empty when neither gives one, and for
    // the user's own pair, whose key is not encrypted.
    std::string keyPassPhrase() const;

    static bool m_bDebugMode; // written once before the agent threads start

public Q_SLOTS:
    void cleanupAtEndOfProgram();
    void onThreadFinished();

private:
    std::map<QThread *, TovanaAgent *> m_mapThreadAgent;
    QString m_strAppDir;
    std::string m_strCertFile;
    std::string m_strKeyFile;
    QStringList m_failures;
    TlsFiles m_tlsFiles; // where m_strCertFile and m_strKeyFile come from
};

#endif // TOVANAAGENTAPPLICATION_H
