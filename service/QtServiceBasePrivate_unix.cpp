// The Unix side of the service: executable path, detached start, the service run and the
// service-mode steps that open and close the control socket.
#include "QtServiceBasePrivate.h"

#include "QtServiceControl.h"
#include "QtServiceSysPrivate.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// Folder of the first PATH entry holding the program; empty (the current folder) when none does.
QString folderOnSearchPath(const QString &program)
{
    if (!qEnvironmentVariableIsSet("PATH"))
        return QString();
    const QStringList entries = qEnvironmentVariable("PATH").split(QLatin1Char(':'));
    for (const QString &entry : entries) {
        // An empty entry stands for the current folder, for the test and the result alike.
        const QString folder = entry.isEmpty() ? QStringLiteral(".") : entry;
        if (QFileInfo::exists(folder + QLatin1Char('/') + program))
            return QDir(folder).absolutePath();
    }
    return QString();
}

} // namespace

QString QtServiceBasePrivate::filePath() const
{
    if (m_arguments.isEmpty())
        return QString();
    const QString program = m_arguments.at(0);
    const int slash = program.lastIndexOf(QLatin1Char('/'));
    QString folder;
    if (program.startsWith(QLatin1Char('/'))) {
        folder = QFileInfo(program).absolutePath();
    } else if (slash < 0) {
        folder = folderOnSearchPath(program);
    } else {
        QDir dir = QDir::current();
        dir.cd(program.left(slash));
        folder = dir.absolutePath();
    }
    return QDir(folder).absoluteFilePath(program.mid(slash + 1));
}

bool QtServiceBasePrivate::start()
{
    if (sendControlCommand(m_controller.serviceName(), QStringLiteral("alive")))
        return false;
    ::setenv("QTSERVICE_RUN", "1", 1);
    return QProcess::startDetached(filePath(), m_arguments.mid(1), QStringLiteral("/"));
}

int QtServiceBasePrivate::execDetachedStart()
{
    if (!start()) {
        fprintf(stderr, "The service %s could not start\n",
                m_controller.serviceName().toLatin1().constData());
        return -4;
    }
    return 0;
}

int QtServiceBasePrivate::execServiceRun()
{
    const int code = run(true, m_arguments);
    if (code == -1) {
        qErrnoWarning("The service failed to run.");
        return -1;
    }
    return code;
}

bool QtServiceBasePrivate::sysInit()
{
    m_sysd.reset(new QtServiceSysPrivate(m_flags));
    // Nothing the service creates is open to other users or writable by the group.
    ::umask(027);
    return true;
}

bool QtServiceBasePrivate::sysSetPath()
{
    if (!m_sysd)
        return true;
    const QString path = controlSocketPath(m_controller.serviceName());
    m_sysd->setPath(path);
    const QString holder = m_sysd->heldBy();
    if (holder.isEmpty())
        return true;
    // Other failures (a path too long for a socket address) leave the service running without
    // a control socket; a path taken by someone else must not.
    const QString message = QStringLiteral("The control socket %1 is held by %2 and cannot be "
                                           "replaced; the service does not run.").arg(path, holder);
    qWarning("QtService: %s", qPrintable(message));
    m_service->logMessage(message, QtServiceBase::Error);
    return false;
}

void QtServiceBasePrivate::sysCleanup()
{
    if (!m_sysd)
        return;
    m_sysd->close();
    m_sysd.reset();
}
