// TovanaAgent, catalogue area: where the supported players are installed, whether they are usable,
// and ending the player that an agent started.
#include "TovanaAgent.h"
#include "DetachedProcess.h"
#include "PlayerSearch.h"
#include "ProcessIdentity.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <mutex>

std::map<std::string, QString> TovanaAgent::m_mapPlayerPath;
std::shared_mutex TovanaAgent::m_catalogueLock;

namespace {

// Root of the application bundles, when the catalogue reads bundles: KESTRUNE_APPLICATIONS_DIR when
// set, on every system, so that a test decides alone what is installed; otherwise "/Applications"
// on macOS. Empty on Linux, where players are searched where Linux installs them.
QString bundleRoot()
{
    const QString root = qEnvironmentVariable("KESTRUNE_APPLICATIONS_DIR");
#if defined(Q_OS_MACOS)
    return root.isEmpty() ? QStringLiteral("/Applications") : root;
#else
    return root;
#endif
}

// The executable inside an application bundle, where a store receipt may lie beside it.
bool isBundleExecutable(const QString &path)
{
    return path.contains(QLatin1String(".app/Contents/MacOS/"));
}

} // namespace

// Any thread. The lock keeps readers on other agent threads from seeing the map half refilled; the
// file system is searched before it is taken. A map that already holds exactly these entries is
// left as it is, which is what emptying and refilling it would give, without the allocations.
// On Linux the search path is read on every refresh: it is the helper's own environment (for the
// login service, the one its service manager gives it), and a player installed while the helper
// runs is seen by the next connection.
void TovanaAgent::updatePath()
{
    QString vlc;
    QString elmedia; // stays empty on Linux: Elmedia Player exists for macOS only
    const QString root = bundleRoot();
    if (!root.isEmpty()) {
        vlc = root + QStringLiteral("/VLC.app/Contents/MacOS/VLC");
        elmedia = root + QStringLiteral("/Elmedia Player.app/Contents/MacOS/Elmedia Player");
    } else {
        const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        vlc = PlayerSearch::firstExecutable(PlayerSearch::vlcCandidates(qgetenv("PATH"), dataHome));
    }
    std::unique_lock<std::shared_mutex> lock(m_catalogueLock);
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
    std::shared_lock<std::shared_mutex> lock(m_catalogueLock);
    const auto entry = m_mapPlayerPath.find(key);
    return entry == m_mapPlayerPath.end() ? std::string() : entry->second.toStdString();
}

// Any thread. An empty path counts as absent. In a bundle, a copy from the Mac App Store,
// recognised by its store receipt, counts as not installed; elsewhere only an executable regular
// file counts (a player may have been removed since the last refresh).
bool TovanaAgent::getPlayerExist(std::string key)
{
    const QString path = QString::fromUtf8(playerPath(key).c_str());
    if (path.isEmpty())
        return false;
    if (!isBundleExecutable(path))
        return PlayerSearch::isExecutableFile(path);
    if (!QFile::exists(path))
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
