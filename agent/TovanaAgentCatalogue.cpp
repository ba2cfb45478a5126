// TovanaAgent, catalogue area: where the supported players are installed, whether they are usable,
// and ending the player that an agent started.
#include "TovanaAgent.h"
#include "DetachedProcess.h"

#include <QFile>
#include <QFileInfo>
#include <QReadLocker>
#include <QStringList>
#include <QWriteLocker>

std::map<std::string, QString> TovanaAgent::m_mapPlayerPath;
QReadWriteLock TovanaAgent::m_catalogueLock;

namespace {

// Root folder of the application bundles. KESTRUNE_APPLICATIONS_DIR replaces it, so that the
// catalogue can be pointed at bundles elsewhere (machines without /Applications, tests).
QString applicationsRoot()
{
    const QString root = qEnvironmentVariable("KESTRUNE_APPLICATIONS_DIR");
    return root.isEmpty() ? QStringLiteral("/Applications") : root;
}

} // namespace

// Any thread. The content is the same after every call; the lock keeps readers on other agent
// threads from seeing the map half refilled. A map that already holds exactly these entries is
// left as it is, which is what emptying and refilling it would give, without the allocations.
void TovanaAgent::updatePath()
{
    const QString root = applicationsRoot();
    const QString vlc = root + QStringLiteral("/VLC.app/Contents/MacOS/VLC");
    const QString elmedia = root + QStringLiteral("/Elmedia Player.app/Contents/MacOS/Elmedia Player");
    QWriteLocker locker(&m_catalogueLock);
    const auto vlcEntry = m_mapPlayerPath.find("vlc");
    const auto elmediaEntry = m_mapPlayerPath.find("elmedia");
    if (m_mapPlayerPath.size() == 2 && vlcEntry != m_mapPlayerPath.end() && vlcEntry->second == vlc
        && elmediaEntry != m_mapPlayerPath.end() && elmediaEntry->second == elmedia)
        return;
    m_mapPlayerPath.clear();
    m_mapPlayerPath["vlc"] = vlc;
    m_mapPlayerPath["elmedia"] = elmedia;
}

// Any thread; never adds an entry.
std::string TovanaAgent::playerPath(const std::string &key)
{
    QReadLocker locker(&m_catalogueLock);
    const auto entry = m_mapPlayerPath.find(key);
    return entry == m_mapPlayerPath.end() ? std::string() : entry->second.toStdString();
}

// Any thread. A copy from the Mac App Store, recognised by its store receipt in the bundle,
// counts as not installed.
bool TovanaAgent::getPlayerExist(std::string key)
{
    const QString path = QString::fromUtf8(playerPath(key).c_str());
    if (path.isEmpty() || !QFile::exists(path))
        return false;
    const QString receipt = QFileInfo(path).absolutePath() + QStringLiteral("/../_MASReceipt/receipt");
    return !QFile::exists(receipt);
}

// Agent thread; returns at once. The process id outlives the player and may be given to another
// process, so the player is signalled only while the id still names the process that was started;
// otherwise the id is forgotten. The player gets SIGTERM, and SIGKILL if it still runs a little later.
void TovanaAgent::killApp()
{
    if (m_playerPid == 0)
        return;
    if (!DetachedProcess::terminate(m_playerPid, m_playerStartTime)) {
        m_playerPid = 0;
        m_playerStartTime = 0;
    }
}

void TovanaAgent::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitCode);
    Q_UNUSED(exitStatus);
}
