// TovanaService: names the service, reads the debug option and turns the framework's
// start and stop into opening and closing the listeners.
#include "TovanaService.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>

#include <cstdio>

TovanaService::TovanaService(int argc, char **argv)
    : QtService<QApplication>(argc, argv, QStringLiteral("Kestrune"))
    , m_bDebug(false)
{
    setServiceDescription(QStringLiteral("Tovana Launch Helper."));
    setServiceFlags(QtServiceBase::CanBeSuspended);
    // "-e x" or "-execute x": a debug option followed by a further argument.
    for (int i = 1; i + 1 < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "-e" || argument == "-execute") {
            m_bDebug = true;
            qDebug() << "setDebugMode:" << "true";
        }
    }
}

TovanaService::~TovanaService() = default;

void TovanaService::start()
{
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // Whatever ends the event loop, the agents stop with it: after the loop the framework tears down
    // the control socket and the system log, which an agent thread must not use any more.
    QObject::connect(QCoreApplication::instance(), SIGNAL(aboutToQuit()), &m_agentApplication,
                     SLOT(cleanupAtEndOfProgram()));
    TovanaAgentApplication::m_bDebugMode = m_bDebug;
    m_agentApplication.LoadServerKey();
    m_agentApplication.PrepareProcess();
    m_agentApplication.AddListenPort(8142, false);
    m_agentApplication.AddListenPort(8143, true);
    // One served port is enough; with none the helper would run doing nothing, unnoticed.
    if (!m_agentApplication.IsServing()) {
        const QByteArray reason = m_agentApplication.FailureText().toLocal8Bit();
        std::fprintf(stderr, "Kestrune cannot serve ports 8142 and 8143: %s\n", reason.constData());
        QCoreApplication::exit(1);
        return;
    }
    m_agentApplication.StartAgentService();
}

void TovanaService::stop()
{
    m_agentApplication.StopAgentService();
}

void TovanaService::createApplication(int &argc, char **argv)
{
#if defined(Q_OS_MACOS)
    QtService<QApplication>::createApplication(argc, argv);
#else
    // Without a display a widgets application aborts; the helper has no windows, so offscreen serves.
    // The variable is removed again so that started players inherit the user's environment unchanged.
    const bool headless = qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                       && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    if (headless)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QtService<QApplication>::createApplication(argc, argv);
    if (headless)
        qunsetenv("QT_QPA_PLATFORM");
#endif
}
