// One run of the recorder service under a test's own service name: its environment, its record
// file, and an end that leaves no process and no socket file behind.
#pragma once

#include "ServiceTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

// Owns the record file and environment for one service run. On destruction it kills every recorded
// start and removes the socket file.
class RecorderFixture
{
public:
    // The record file name carries this test process's id, and the socket path carries the login
    // name. For example, socketName "rec" for a user "ann" gives /var/tmp/rec.ann.
    explicit RecorderFixture(const QString &serviceName, const QString &socketName)
        : m_record(QDir::temp().filePath(QStringLiteral("kestrune-recorder-%1.jsonl")
                                            .arg(QCoreApplication::applicationPid())))
        , m_socketPath(QStringLiteral("/var/tmp/%1.%2").arg(socketName, ServiceTest::loginName()))
    {
        m_environment = QProcessEnvironment::systemEnvironment();
        // Removed so that a value set in the test's own environment never reaches the service.
        m_environment.remove(QStringLiteral("QTSERVICE_RUN"));
        m_environment.insert(QStringLiteral("KESTRUNE_TEST_RECORD"), m_record.path());
        m_environment.insert(QStringLiteral("KESTRUNE_TEST_SERVICE_NAME"), serviceName);
        // A socket file left behind by an earlier run is removed before anything starts.
        QFile::remove(m_socketPath);
    }
    ~RecorderFixture()
    {
        // Every recorded start is killed, and each one is waited on for up to 5 s, before the
        // socket file is removed. An ended but unreaped process counts as gone.
        m_record.killStarted();
        const QList<QJsonObject> starts = m_record.entries(QStringLiteral("start"));
        for (const QJsonObject &start : starts)
            ServiceTest::waitUntil([&] { return !ServiceTest::processAlive(start.value("pid").toInt()); }, 5000);
        QFile::remove(m_socketPath);
    }

    static QString program() { return QStringLiteral(SERVICE_RECORDER); }

    ServiceTest::Result run(const QStringList &arguments, const QString &folder = QString()) const
    {
        return ServiceTest::run(program(), arguments, m_environment, folder);
    }

    // Starts the detached service and waits until it answers on its control socket.
    bool startDetached(const QStringList &arguments = QStringList())
    {
        // Counting first means a start line already in the record does not satisfy this wait.
        const int before = m_record.entries(QStringLiteral("start")).size();
        const ServiceTest::Result result = run(arguments);
        // This fails either when the launching command exits non-zero or when no new start line
        // appears within waitFor's 20 s.
        if (result.exitCode != 0 || !m_record.waitFor(QStringLiteral("start"), before + 1))
            return false;
        return ServiceTest::waitUntil([&] {
            ServiceTest::ControlClient client;
            if (!client.connectTo(m_socketPath))
                return false;
            client.send("alive\r\n");
            // Ready means the service answers "alive" with "true". Failed connections are retried
            // every 20 ms until waitUntil's deadline.
            return client.read(4) == "true";
        });
    }

    qint64 servicePid() const
    {
        const QList<QJsonObject> starts = m_record.entries(QStringLiteral("start"));
        // Returns the pid of the latest start, or 0 when nothing has started yet.
        return starts.isEmpty() ? 0 : starts.last().value("pid").toInt();
    }

    // Returns a reference, so a test can change the environment before calling run or
    // startDetached.
    QProcessEnvironment &environment() { return m_environment; }
    const ServiceTest::Record &record() const { return m_record; }
    QString socketPath() const { return m_socketPath; }

private:
    ServiceTest::Record m_record;
    QString m_socketPath;
    QProcessEnvironment m_environment;
};
