// A small service for the framework's process-level tests: it writes each call the framework
// makes (start, stop, pause, resume, processCommand) as one JSON line to the file named by
// KESTRUNE_TEST_RECORD, and some command codes make it log or start a child.
#include "QtService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// Adds the pid to each line. The file is reopened in append mode on every call, so lines from
// several recorder processes share one file. Without KESTRUNE_TEST_RECORD nothing is written.
void record(QJsonObject entry)
{
    entry.insert(QStringLiteral("pid"), qint64(::getpid()));
    const QString path = qEnvironmentVariable("KESTRUNE_TEST_RECORD");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
}

QJsonObject event(const char *name)
{
    return QJsonObject { { QStringLiteral("event"), QLatin1String(name) } };
}

} // namespace

class ServiceRecorder : public QtService<QCoreApplication>
{
public:
    // A missing or non-numeric KESTRUNE_TEST_SERVICE_FLAGS falls back to CanBeSuspended alone.
    ServiceRecorder(int argc, char **argv)
        : QtService<QCoreApplication>(argc, argv, serviceNameFromEnvironment())
    {
        setServiceDescription(QStringLiteral("Records what the framework calls."));
        bool ok = false;
        const int flags = qEnvironmentVariableIntValue("KESTRUNE_TEST_SERVICE_FLAGS", &ok);
        setServiceFlags(ServiceFlags(ok ? flags : int(CanBeSuspended)));
    }

protected:
    void start() override
    {
        // The umask can only be read by setting it, so it is set to 0 and immediately restored to
        // its old value.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        QJsonObject entry = event("start");
        entry.insert(QStringLiteral("umask"), int(mask));
        // The loop level shows whether start() runs inside a running event loop.
        entry.insert(QStringLiteral("loop"), QThread::currentThread()->loopLevel());
        entry.insert(QStringLiteral("cwd"), QDir::currentPath());
        entry.insert(QStringLiteral("instance"), instance() == this);
        entry.insert(QStringLiteral("args"), QJsonArray::fromStringList(QCoreApplication::arguments()));
        record(entry);
        // Both are optional, set by tests: a message logged on start, and an exit code that ends
        // the loop right after start.
        if (qEnvironmentVariableIsSet("KESTRUNE_TEST_LOG_ON_START"))
            logMessage(qEnvironmentVariable("KESTRUNE_TEST_LOG_ON_START"));
        if (qEnvironmentVariableIsSet("KESTRUNE_TEST_QUIT"))
            QCoreApplication::exit(qEnvironmentVariableIntValue("KESTRUNE_TEST_QUIT"));
    }
    void stop() override { record(event("stop")); }
    void pause() override { record(event("pause")); }
    void resume() override { record(event("resume")); }

    void processCommand(int code) override
    {
        QJsonObject entry = event("command");
        entry.insert(QStringLiteral("code"), code);
        record(entry);
        // Codes 1000 to 1003 map to message types 0 to 3. For example, 1002 logs "message of type
        // 2" with MessageType(2).
        if (code >= 1000 && code <= 1003)
            logMessage(QStringLiteral("message of type %1").arg(code - 1000), MessageType(code - 1000));
        else if (code == 1010)
            logMessage(QStringLiteral("first\n\nthird\n"));
        else if (code == 1011)
            logMessage(QStringLiteral("literal %s %d %n 100%"), Warning);
        else if (code == 1012)
            logFromTwoThreads();
        else if (code == 1020)
            startChild();
        else if (code == 1030)
            setServiceFlags(CannotBeStopped);
    }

private:
    static QString serviceNameFromEnvironment()
    {
        const QString name = qEnvironmentVariable("KESTRUNE_TEST_SERVICE_NAME");
        return name.isEmpty() ? QStringLiteral("Service Recorder") : name;
    }

    // Both threads make their first call at the same moment, as two agents starting players can.
    void logFromTwoThreads()
    {
        // Each thread increments the counter, then spins until both have done so, so their first
        // logMessage calls start together. Each thread then logs 500 lines.
        std::atomic<int> ready(0);
        auto work = [this, &ready](QChar thread) {
            ++ready;
            while (ready.load() < 2) {
            }
            for (int i = 0; i < 500; ++i)
                logMessage(QStringLiteral("thread %1 %2").arg(thread).arg(i));
        };
        std::thread first(work, QLatin1Char('A'));
        std::thread second(work, QLatin1Char('B'));
        first.join();
        second.join();
        // This line is written only after both threads have joined, so its presence means all 1000
        // messages were issued.
        record(event("logged"));
    }

    // Started the way players are started; it lists the descriptors it inherited.
    void startChild()
    {
        // The shell lists its own descriptors into "$1.part" and then renames it, so a reader
        // never sees a half-written list. "$1" is KESTRUNE_TEST_FD_LIST, because "sh" fills $0.
        const QString script = QStringLiteral(
            "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done > \"$1.part\"; "
            "mv \"$1.part\" \"$1\"");
        // The child is detached and not waited on, so the command returns before the list exists.
        QProcess::startDetached(QStringLiteral("/bin/sh"),
                                { QStringLiteral("-c"), script, QStringLiteral("sh"),
                                  qEnvironmentVariable("KESTRUNE_TEST_FD_LIST") });
    }
};

// After exec() returns, main records the exit code and whether instance() still points at this
// service.
int main(int argc, char **argv)
{
    ServiceRecorder service(argc, argv);
    const int code = service.exec();
    QJsonObject entry = event("exit");
    entry.insert(QStringLiteral("code"), code);
    entry.insert(QStringLiteral("instance"), QtServiceBase::instance() == &service);
    record(entry);
    return code;
}
