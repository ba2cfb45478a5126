// Whatever may sit at a control socket path before the service gets there, played by a small
// Python program that any user can run (it needs no file of the checkout): "answer" listens and
// replies "true" to every read, "silent" accepts and never replies, "backlog" never accepts and
// keeps its queue full, "file" and "symlink" leave that entry behind and end.
#pragma once

#include <QProcess>
#include <QDeadlineTimer>
#include <QTest>

class PathSquatter
{
public:
    PathSquatter() = default;
    ~PathSquatter()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Runs the squatter through the program and arguments given before its own (setpriv for
    // another user, or nothing); true once it reported that the path is taken.
    bool start(const QStringList &prefix, const QProcessEnvironment &environment, const QString &path,
               const QString &mode, const QString &linkTarget = QString())
    {
        const QStringList own { QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), QLatin1String(Script),
                                path, mode, linkTarget };
        const QStringList command = prefix + own;
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(QStringLiteral("/"));
        m_process.start(command.first(), command.mid(1));
        QDeadlineTimer deadline(20000);
        while (!m_output.contains("ready\n") && !deadline.hasExpired()
               && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            m_output += m_process.readAllStandardOutput();
        }
        m_output += m_process.readAllStandardOutput();
        return m_output.contains("ready\n");
    }

    // What the squatter read from its connections, one "got ..." line per read.
    QByteArray received()
    {
        m_process.waitForReadyRead(0);
        m_output += m_process.readAllStandardOutput();
        return m_output.mid(m_output.indexOf("ready\n") + 6);
    }

private:
    static constexpr const char *Script = R"(
import os, socket, sys, threading
path, mode, target = sys.argv[1], sys.argv[2], sys.argv[3]
held = []
if mode == 'file':
    open(path, 'w').close()
elif mode == 'symlink':
    os.symlink(target, path)
else:
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o777)
    server.listen(0 if mode == 'backlog' else 16)
    if mode == 'backlog':
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        filler.connect(path)
        held.append(filler)
print('ready', flush=True)
if mode in ('file', 'symlink'):
    sys.exit(0)

def serve(connection):
    while True:
        data = connection.recv(65536)
        if not data:
            return
        print('got', repr(data), flush=True)
        if mode == 'answer':
            connection.sendall(b'true')

while mode != 'backlog':
    connection, _ = server.accept()
    held.append(connection)
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
threading.Event().wait()
)";

    QProcess m_process;
    QByteArray m_output;
};
