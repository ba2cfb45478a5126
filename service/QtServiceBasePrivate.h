// Private part of QtServiceBase: the service's state, the shared run sequence and every arm of exec().
#pragma once

#include "QtService.h"
#include "QtServiceController.h"

#include <QStringList>

#include <memory>

class QtServiceSysPrivate;

class QtServiceBasePrivate
{
public:
    QtServiceBasePrivate(QtServiceBase *service, const QString &name);
    ~QtServiceBasePrivate();

    // Runs the application's event loop with start() scheduled inside it; service mode adds the
    // control socket. Returns the loop's exit code, or -1 when the run could not be set up.
    int run(bool asService, const QStringList &arguments);

    // Detached start: false when the service already runs or the copy could not be started.
    bool start();
    bool install(const QString &account, const QString &password);
    // Absolute path of the program's executable, derived from argument 0.
    QString filePath() const;

    bool sysInit();
    // Opens the control socket; false when another user's entry (or anything else this user
    // may not replace) holds its path, reported on standard error and in the system log.
    bool sysSetPath();
    void sysCleanup();

    // The arms of exec(), each returning the process exit code.
    int execInstall();
    int execUninstall();
    int execVersion();
    int execForeground();
    int execTerminate();
    int execPause();
    int execResume();
    int execCommand();
    int execHelp();
    int execServiceRun();
    int execDetachedStart();

    void startService();

    static QtServiceBase *instance;

    QtServiceBase *m_service;
    QString m_description;
    qint32 m_startupType = 1;
    QtServiceBase::ServiceFlags m_flags;
    QStringList m_arguments;
    QtServiceController m_controller;
    // The control-socket server; exists only in the detached service process between
    // sysInit and sysCleanup.
    std::unique_ptr<QtServiceSysPrivate> m_sysd;
};
