// The service framework's public face: the service base class and the template that binds a
// service to the Qt application class it runs in.
#pragma once

#include <QByteArray>
#include <QFlags>
#include <QString>

#include <memory>

class QtServiceBasePrivate;

// One service object per process; exec() reads the command line and performs one action.
class QtServiceBase
{
public:
    enum MessageType { Success = 0, Error = 1, Warning = 2 };
    enum ServiceFlag { CanBeSuspended = 1, CannotBeStopped = 2 };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    QtServiceBase(int argc, char **argv, const QString &name);
    virtual ~QtServiceBase();

    // The service name after the constructor's corrections (length cap, backslashes).
    QString serviceName() const;
    // Stored for the registry entry written by "-i".
    void setServiceDescription(const QString &description);
    QString serviceDescription() const;
    // CanBeSuspended enables "pause"/"resume", CannotBeStopped refuses "terminate".
    void setServiceFlags(ServiceFlags flags);
    ServiceFlags serviceFlags() const;

    // Writes to the system log; only the detached service process logs, elsewhere it does nothing.
    // The id, category and data are accepted for compatibility and ignored.
    void logMessage(const QString &message, MessageType type = Success, int id = 0,
                    uint category = 0, const QByteArray &data = QByteArray());

    // Reads the command line, performs one action and returns the process exit code.
    int exec();

    // The one service object of the process, or null before construction and after destruction.
    static QtServiceBase *instance();

protected:
    virtual void start() = 0;
    virtual void stop();
    virtual void pause();
    virtual void resume();
    virtual void processCommand(int code);

    virtual void createApplication(int &argc, char **argv) = 0;
    virtual int executeApplication() = 0;

private:
    Q_DISABLE_COPY(QtServiceBase)
    friend class QtServiceBasePrivate;
    friend class QtServiceSysPrivate;

    std::unique_ptr<QtServiceBasePrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QtServiceBase::ServiceFlags)

// Binds a service to its Qt application class (QCoreApplication, QGuiApplication, QApplication).
template <typename Application>
class QtService : public QtServiceBase
{
public:
    QtService(int argc, char **argv, const QString &name)
        : QtServiceBase(argc, argv, name)
    {
    }
    ~QtService() override = default;

protected:
    // The application object created by createApplication; the run sequence deletes it.
    Application *application() const { return m_app; }

    // argc is passed on by reference so the application class may take its own options out.
    void createApplication(int &argc, char **argv) override { m_app = new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }

private:
    Application *m_app = nullptr;
};
