// TovanaAgentApplication, launcher: starts a media player as an independent process and reports
// its process id. Handed to every agent with setCallback; runs on the agent's thread.
#include "TovanaAgentApplication.h"

#include "DetachedProcess.h"
#include "QtService.h"

#include <QDebug>

namespace {

// Each argument followed by one space, for the debug line.
std::string joinedForDisplay(const std::vector<std::string> &arguments)
{
    std::string joined;
    for (const std::string &argument : arguments) {
        joined += argument;
        joined += ' ';
    }
    return joined;
}

void logStart(const std::string &playerPath, const std::vector<std::string> &arguments)
{
    qDebug() << "m_bDebugMode:" << (TovanaAgentApplication::m_bDebugMode ? "true" : "false")
             << "CMD_CLIENT:" << playerPath.c_str() << " " << joinedForDisplay(arguments).c_str();

    // There is no service object in unit tests or before the service is constructed.
    if (QtServiceBase *service = QtServiceBase::instance()) {
        service->logMessage(QStringLiteral("CMD_CLIENT:") + QString::fromUtf8(playerPath.c_str()),
                            QtServiceBase::Success, 0, 0, QByteArray());
    }
}

} // namespace

bool TovanaAgentApplication::open_player(std::string playerPath, std::vector<std::string> arguments,
                                         qint64 *pid)
{
    logStart(playerPath, arguments);

    // Each element is one argument of the player: no shell, no splitting, no quoting. The player
    // runs in the helper's working directory. DetachedProcess leaves *pid as it was on failure, so
    // the caller's variable names the player started before until a new one has really started.
    return DetachedProcess::start(playerPath, arguments, pid);
}
