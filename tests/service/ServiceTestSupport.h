// Shared helpers of the service tests: running a program to its end, reading the recorder's
// JSON lines, talking to a control socket with Qt's own local socket, and ending every
// service process a test started.
#pragma once

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

namespace ServiceTest {

struct Result
{
    int exitCode = -1000; // -1000: did not end normally
    QByteArray out;
    QByteArray err;
};

inline Result run(const QString &program, const QStringList &arguments,
                  const QProcessEnvironment &environment, const QString &folder = QString())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, arguments);
    Result result;
    if (!process.waitForStarted(30000))
        return result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

// The arguments a recorded start received (the "args" member of a recorder line).
inline QStringList argumentsOf(const QJsonObject &start)
{
    QStringList result;
    const QJsonArray args = start.value("args").toArray();
    for (const QJsonValue &arg : args)
        result << arg.toString();
    return result;
}

// The base followed by this test process's id, e.g. "Cli Test 4711".
inline QString uniqueName(const QString &base)
{
    return base + QLatin1Char(' ') + QString::number(::getpid());
}

// A lock shared by every test run on this machine, whatever build folder it runs from, for the
// few things that exist once per machine (the settings store, /dev/log, the program's socket).
// It is a name in the abstract socket namespace: no file is left behind, and the kernel frees
// it when the holder ends, however it ends.
class MachineLock
{
public:
    explicit MachineLock(const QString &name, int milliseconds = 300000)
    {
        const QByteArray id = "kestrune-test-" + name.toLatin1();
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path + 1, id.constData(), size_t(id.size()));
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(id.size()));
        m_descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QDeadlineTimer deadline(milliseconds);
        while (m_descriptor >= 0
               && ::bind(m_descriptor, reinterpret_cast<sockaddr *>(&address), length) != 0) {
            if (deadline.hasExpired()) {
                ::close(m_descriptor);
                m_descriptor = -1;
                return;
            }
            QTest::qWait(100);
        }
    }
    ~MachineLock()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    bool acquired() const { return m_descriptor >= 0; }

private:
    Q_DISABLE_COPY(MachineLock)
    int m_descriptor = -1;
};

inline QString loginName()
{
    const struct passwd *entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// The recorder's file of JSON lines.
class Record
{
public:
    explicit Record(const QString &path) : m_path(path) { QFile::remove(path); }
    ~Record() { QFile::remove(m_path); }

    QString path() const { return m_path; }

    QList<QJsonObject> entries(const QString &event = QString()) const
    {
        QList<QJsonObject> result;
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return result;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (!entry.isEmpty() && (event.isEmpty() || entry.value("event").toString() == event))
                result.append(entry);
        }
        return result;
    }

    // Waits until at least count entries of the event exist; false at the deadline.
    bool waitFor(const QString &event, int count = 1, int milliseconds = 20000) const
    {
        QDeadlineTimer deadline(milliseconds);
        while (entries(event).size() < count) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(20);
        }
        return true;
    }

    // Kills every process that recorded a start; used when a test ends, failed or not.
    void killStarted() const
    {
        const QList<QJsonObject> starts = entries(QStringLiteral("start"));
        for (const QJsonObject &start : starts) {
            const pid_t pid = pid_t(start.value("pid").toInt());
            if (pid > 1)
                ::kill(pid, SIGKILL);
        }
    }

private:
    QString m_path;
};

// A client of a control socket written with Qt's QLocalSocket, independent of the framework.
// It waits by running the event loop, so it also works against a server in this process.
class ControlClient
{
public:
    bool connectTo(const QString &path)
    {
        m_socket.connectToServer(path);
        return m_socket.waitForConnected(10000);
    }
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // Reads until the expected number of bytes arrived, the peer closed, or the deadline.
    QByteArray read(int expected, int milliseconds = 10000)
    {
        QDeadlineTimer deadline(milliseconds);
        for (;;) {
            m_buffer += m_socket.readAll();
            if (m_buffer.size() >= expected || deadline.hasExpired()
                || m_socket.state() != QLocalSocket::ConnectedState)
                break;
            QTest::qWait(10);
        }
        m_buffer += m_socket.readAll();
        const QByteArray result = m_buffer;
        m_buffer.clear();
        return result;
    }
    // True when nothing arrives within the time given.
    bool staysQuiet(int milliseconds = 300)
    {
        QTest::qWait(milliseconds);
        return m_socket.bytesAvailable() == 0;
    }
    bool waitForClosed(int milliseconds = 10000)
    {
        QDeadlineTimer deadline(milliseconds);
        while (m_socket.state() != QLocalSocket::UnconnectedState && !deadline.hasExpired())
            QTest::qWait(10);
        return m_socket.state() == QLocalSocket::UnconnectedState;
    }
    QLocalSocket &socket() { return m_socket; }

private:
    QLocalSocket m_socket;
    QByteArray m_buffer;
};

inline bool waitUntil(const std::function<bool()> &condition, int milliseconds = 20000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

// A process that has ended but was not reaped yet (a zombie) counts as gone.
inline bool processAlive(qint64 pid)
{
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const int end = text.lastIndexOf(')');
    return end < 0 || text.mid(end + 2, 1) != "Z";
}

} // namespace ServiceTest
