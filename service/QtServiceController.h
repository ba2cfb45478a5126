// Controls an installed or running service from another invocation of the same program:
// the system-wide registry entry and the requests sent over the service's control socket.
#pragma once

#include <QString>

class QtServiceController
{
public:
    explicit QtServiceController(const QString &name);
    virtual ~QtServiceController();

    QString serviceName() const;

    // The service has a group under "services" in the system-wide registry.
    bool isInstalled() const;
    // A process of this user listens at this user's control socket; nothing is sent.
    bool isRunning() const;

    // Removes the service's registry group; false when the store cannot be written.
    bool uninstall();

    // Each returns true exactly when the running service answered "true".
    bool stop();
    bool pause();
    bool resume();
    bool sendCommand(int code);

private:
    QString m_serviceName;
};
