// The registry entry in the system-wide settings store and the control requests of a controller.
#include "QtServiceController.h"

#include "QtServiceControl.h"
#include "QtUnixSocket.h"

#include <QSettings>

#include <cstdio>

QtServiceController::QtServiceController(const QString &name)
    : m_serviceName(name)
{
}

QtServiceController::~QtServiceController() = default;

QString QtServiceController::serviceName() const
{
    return m_serviceName;
}

// Only the system-wide store is read, and the name must equal a group under "services" exactly,
// including case.
bool QtServiceController::isInstalled() const
{
    QSettings settings(QSettings::SystemScope, QStringLiteral("QtSoftware"));
    settings.beginGroup(QStringLiteral("services"));
    return settings.childGroups().contains(m_serviceName, Qt::CaseSensitive);
}

// Sends no request: true when a listener owned by this user accepts a connection within the
// timeout.
bool QtServiceController::isRunning() const
{
    QtUnixSocket socket;
    return connectToService(&socket, m_serviceName, ControlRequestTimeout);
}

// Removing a name that has no entry is not an error here; the result depends only on whether the
// store could be written.
bool QtServiceController::uninstall()
{
    QSettings settings(QSettings::SystemScope, QStringLiteral("QtSoftware"));
    settings.beginGroup(QStringLiteral("services"));
    settings.remove(m_serviceName);
    settings.endGroup();
    settings.sync();
    if (settings.status() == QSettings::AccessError) {
        fprintf(stderr, "Cannot uninstall \"%s\". Cannot write to: %s. Check permissions.\n",
                m_serviceName.toLatin1().constData(), settings.fileName().toLatin1().constData());
    }
    return settings.status() == QSettings::NoError;
}

// True only when the service answers "true"; a refusal, a missing service and a timeout all give
// false.
bool QtServiceController::stop()
{
    return sendControlCommand(m_serviceName, QStringLiteral("terminate"));
}

bool QtServiceController::pause()
{
    return sendControlCommand(m_serviceName, QStringLiteral("pause"));
}

bool QtServiceController::resume()
{
    return sendControlCommand(m_serviceName, QStringLiteral("resume"));
}

// For example, code 7 is sent as the line "num:7".
bool QtServiceController::sendCommand(int code)
{
    return sendControlCommand(m_serviceName, QStringLiteral("num:") + QString::number(code));
}
