// The run sequence shared by the foreground run and the service process, and the command-line
// arms that need no control socket of their own: foreground run, help, install and the controller.
#include "QtServiceBasePrivate.h"

#include "QtServiceStarter.h"
#include "QtServiceSysPrivate.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTimer>

#include <cstdio>
#include <vector>

// Set by QtServiceBase's constructor and cleared by its destructor.
QtServiceBase *QtServiceBasePrivate::instance = nullptr;

// The controller receives the already corrected name and is the only place where the service name
// is kept.
QtServiceBasePrivate::QtServiceBasePrivate(QtServiceBase *service, const QString &name)
    : m_service(service)
    , m_controller(name)
{
}

QtServiceBasePrivate::~QtServiceBasePrivate() = default;

int QtServiceBasePrivate::run(bool asService, const QStringList &arguments)
{
    // The application keeps pointers into these until it is deleted below.
    int argc = arguments.size();
    // The argument bytes must outlive the application, which may keep the argv pointers; the
    // terminating null entry follows the usual argv convention.
    std::vector<QByteArray> bytes;
    bytes.reserve(arguments.size());
    for (const QString &argument : arguments)
        bytes.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : bytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // In service mode the server object and the umask are set up before the application exists. A
    // failure here returns before any application is created.
    if (asService && !sysInit())
        return -1;

    // argc is passed by reference, so the application class may remove its own options from it.
    m_service->createApplication(argc, argv.data());
    QCoreApplication *app = QCoreApplication::instance();
    // A subclass whose createApplication made no QCoreApplication ends the run here, and any
    // service-mode setup is undone.
    if (!app) {
        if (asService)
            sysCleanup();
        return -1;
    }
    // Rather no service than one that nobody can reach or stop.
    if (asService && !sysSetPath()) {
        delete app;
        sysCleanup();
        return -1;
    }

    // The zero-delay timer makes start() run only once executeApplication has entered the event
    // loop. The starter outlives the loop and is destroyed when run returns.
    std::unique_ptr<QtServiceStarter> starter(new QtServiceStarter(this));
    QTimer::singleShot(0, starter.get(), SLOT(slotStart()));
    const int code = m_service->executeApplication();
    // The application is deleted before the control socket is closed, so the service can still be
    // reached until its event loop has ended.
    delete app;

    if (asService)
        sysCleanup();
    return code;
}

void QtServiceBasePrivate::startService()
{
    m_service->start();
}

int QtServiceBasePrivate::execForeground()
{
    // The application sees the program path followed by everything after the option.
    m_arguments.removeAt(1);
    // For example, "prog -e x y" leaves "prog x y" for the application.
    const int code = run(false, m_arguments);
    if (code == -1) {
        qErrnoWarning("The service could not be executed.");
        return -1;
    }
    return code;
}

int QtServiceBasePrivate::execHelp()
{
    printf("\n%s -[i|u|e|s|v|h]\n"
           "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
           "\t-u(ninstall)\t: Uninstall the service.\n"
           "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
           "\t-t(erminate)\t: Stop the service.\n"
           "\t-c(ommand) num\t: Send command code num to the service.\n"
           "\t-v(ersion)\t: Print version and status information.\n"
           "\t-h(elp)   \t: Show this help\n"
           "\tNo arguments\t: Start the service.\n",
           m_arguments.at(0).toLatin1().constData());
    fflush(stdout);
    return 0;
}

// Writes services/<name> with the executable path, the description and the startup type into the
// system-wide store. Any status other than NoError returns false, and only AccessError also prints
// the message.
bool QtServiceBasePrivate::install(const QString &account, const QString &password)
{
    // Accounts are not supported; the entry is the same with or without them.
    Q_UNUSED(account)
    Q_UNUSED(password)
    QSettings settings(QSettings::SystemScope, QStringLiteral("QtSoftware"));
    settings.beginGroup(QStringLiteral("services"));
    settings.beginGroup(m_controller.serviceName());
    settings.setValue(QStringLiteral("path"), filePath());
    settings.setValue(QStringLiteral("description"), m_description);
    settings.setValue(QStringLiteral("automaticStartup"), m_startupType);
    settings.endGroup();
    settings.endGroup();
    settings.sync();
    if (settings.status() == QSettings::AccessError) {
        fprintf(stderr, "Cannot install \"%s\". Cannot write to: %s. Check permissions.\n",
                m_controller.serviceName().toLatin1().constData(),
                settings.fileName().toLatin1().constData());
    }
    return settings.status() == QSettings::NoError;
}

// An existing entry is reported on standard error but still counts as success (exit code 0). The
// account and password come from arguments 2 and 3, and are empty when those are absent.
int QtServiceBasePrivate::execInstall()
{
    const QByteArray name = m_controller.serviceName().toLatin1();
    if (m_controller.isInstalled()) {
        fprintf(stderr, "The service %s is already installed\n", name.constData());
        return 0;
    }
    const QString account = m_arguments.value(2);
    const QString password = m_arguments.value(3);
    if (!install(account, password)) {
        fprintf(stderr, "The service %s could not be installed\n", name.constData());
        return -1;
    }
    printf("The service %s has been installed under: %s\n", name.constData(),
           filePath().toLatin1().constData());
    fflush(stdout);
    return 0;
}

// Uninstalling a service that is not installed likewise exits with 0.
int QtServiceBasePrivate::execUninstall()
{
    const QByteArray name = m_controller.serviceName().toLatin1();
    if (!m_controller.isInstalled()) {
        fprintf(stderr, "The service %s is not installed\n", name.constData());
        return 0;
    }
    if (!m_controller.uninstall()) {
        fprintf(stderr, "The service %s could not be uninstalled\n", name.constData());
        return -1;
    }
    printf("The service %s has been uninstalled.\n", name.constData());
    fflush(stdout);
    return 0;
}

// The running check connects to the control socket and may wait up to ControlRequestTimeout.
int QtServiceBasePrivate::execVersion()
{
    printf("The service\n\t%s\n\t%s\n\n", m_controller.serviceName().toLatin1().constData(),
           m_arguments.at(0).toLatin1().constData());
    printf("is %s", m_controller.isInstalled() ? "installed" : "not installed");
    printf(" and %s\n\n", m_controller.isRunning() ? "running" : "not running");
    fflush(stdout);
    return 0;
}

// The exit code is 0 even when the stop request fails; only the warning tells.
int QtServiceBasePrivate::execTerminate()
{
    if (!m_controller.stop())
        qErrnoWarning("The service could not be stopped.");
    return 0;
}

// The request's result is not checked, so the exit code is always 0.
int QtServiceBasePrivate::execPause()
{
    m_controller.pause();
    return 0;
}

int QtServiceBasePrivate::execResume()
{
    m_controller.resume();
    return 0;
}

// For example, "-c 42" sends "num:42", while "-c abc" sends "num:0".
int QtServiceBasePrivate::execCommand()
{
    // 0 when the code is missing or not a number.
    const int code = m_arguments.value(2).toInt();
    m_controller.sendCommand(code);
    return 0;
}
