// TovanaAgentApplication: finds the TLS files and the key's pass phrase, runs one agent and one
// thread per port, and stops and removes them on every road of shut-down.
#include "TovanaAgentApplication.h"
#include "QAgentThread.h"
#include "TovanaAgent.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

// Set from TovanaService::start before StartAgentService, then only read by open_player on the
// agent threads.
bool TovanaAgentApplication::m_bDebugMode = false;

namespace {

// Read by keyPassPhrase; when it is set, even to an empty value, server.pass is never opened.
const char *const kPassPhraseVariable = "KESTRUNE_KEY_PASSPHRASE";

// The first line of a pass-phrase file that only its owner may read; empty otherwise.
std::string readPassPhraseFile(const QString &path)
{
    struct stat status;
    const QByteArray nativePath = QFile::encodeName(path);
    // Anything that is missing, is not a regular file or cannot be stat'ed gives no pass phrase.
    if (::stat(nativePath.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::string();
    // Any group or other permission bit, or no owner read bit, rejects the file before it is
    // opened.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 || (status.st_mode & S_IRUSR) == 0)
        return std::string();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::string();
    // readLine keeps the line end, so trailing CR and LF are chopped: "secret\r\n" becomes
    // "secret"; an empty file gives an empty phrase.
    QByteArray line = file.readLine();
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line.toStdString();
}

} // namespace

TovanaAgentApplication::~TovanaAgentApplication()
{
    // Agents and threads still in the map are stopped and deleted here too.
    RemoveService();
}

void TovanaAgentApplication::LoadServerKey()
{
    // The executable's folder, searched for the installed TLS pair and for server.pass.
    m_strAppDir = QFileInfo(QCoreApplication::applicationFilePath()).path();
    m_tlsFiles = TlsFiles::locate(m_strAppDir, TlsFiles::userFolder());
    m_strCertFile = m_tlsFiles.certificateFile().toStdString();
    m_strKeyFile = m_tlsFiles.keyFile().toStdString();
}

std::string TovanaAgentApplication::keyPassPhrase() const
{
    // The user's own pair is unencrypted, so neither the variable nor the file is consulted for
    // it.
    if (!m_tlsFiles.needsPassPhrase())
        return std::string();
    if (qEnvironmentVariableIsSet(kPassPhraseVariable))
        return qgetenv(kPassPhraseVariable).toStdString();
    return readPassPhraseFile(m_strAppDir + QStringLiteral("/server.pass"));
}

bool TovanaAgentApplication::AddListenPort(unsigned short port, bool tls)
{
    // The thread exists before the agent so both can be deleted together when init fails; nothing
    // is in the map yet.
    QAgentThread *thread = new QAgentThread(nullptr);
    TovanaAgent *agent = tls ? new TovanaAgent(port, m_strCertFile, m_strKeyFile, keyPassPhrase())
                             : new TovanaAgent(port, "", "", "");
    agent->setCallback(open_player);
    if (!agent->init()) {
        // Collected for FailureText, e.g. "port 8143: <init error>"; the other port is still
        // tried.
        m_failures << QStringLiteral("port %1: %2").arg(port).arg(agent->initError());
        delete thread;
        delete agent;
        return false;
    }
    thread->setAgent(agent);
    // When any agent thread ends, RemoveService stops and deletes every port, not just that one.
    connect(thread, SIGNAL(finished()), this, SLOT(onThreadFinished()));
    // From here the map owns both objects; RemoveService is the only place they are deleted.
    m_mapThreadAgent[thread] = agent;
    // The thread starts in StartAgentService, once every port is set up: nothing serves before.
    return true;
}

void TovanaAgentApplication::PrepareProcess()
{
    TovanaAgent::initializeProcess(lwsl_syslog);
}

bool TovanaAgentApplication::IsServing() const
{
    return !m_mapThreadAgent.empty();
}

QString TovanaAgentApplication::FailureText() const
{
    return m_failures.join(QStringLiteral("; "));
}

void TovanaAgentApplication::StartAgentService()
{
    for (const auto &entry : m_mapThreadAgent) {
        // Threads already running are left alone, so a repeated call starts nothing twice.
        if (!entry.first->isRunning())
            entry.first->start(QThread::InheritPriority);
    }
}

void TovanaAgentApplication::StopAgentService()
{
    RemoveService();
}

void TovanaAgentApplication::RemoveService()
{
    // Deferred deletion needs an event loop; once the application object is gone, delete at once.
    const bool deferred = QCoreApplication::instance() != nullptr;
    for (const auto &entry : m_mapThreadAgent) {
        QThread *thread = entry.first;
        TovanaAgent *agent = entry.second;
        // The order matters: the agent's loop is told to stop and the thread waited for before
        // term() tears the agent down, so process() never runs on a terminated agent.
        agent->terminate();
        thread->exit(0);
        thread->wait();
        agent->term();
        if (deferred) {
            agent->deleteLater();
            thread->deleteLater();
        } else {
            delete agent;
            delete thread;
        }
    }
    // Emptied so that later calls from aboutToQuit, finished() or the destructor find nothing to
    // stop again.
    m_mapThreadAgent.clear();
}

void TovanaAgentApplication::cleanupAtEndOfProgram()
{
    RemoveService();
}

void TovanaAgentApplication::onThreadFinished()
{
    RemoveService();
}

void TovanaAgentApplication::lwsl_syslog(int level, const char *line)
{
    // Every libwebsockets log line, at any level, goes to the debug output only.
    qDebug() << "lwsl_syslog level:" << level << "line:" << line;
}
