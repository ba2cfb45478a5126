// Control socket path and the client exchange: one request line, one bare "true"/"false" reply.
#include "QtServiceControl.h"

#include "QtUnixSocket.h"

#include <QDeadlineTimer>

#include <pwd.h>
#include <unistd.h>

// The name is lowered before the test, so capitals never reach the second check. For example,
// "My-Svc 2" becomes "mysvc2"; letters outside a to z are dropped as well.
QString encodeServiceName(const QString &name, bool keepCapitals)
{
    static const QString allowed = QStringLiteral("abcdefghijklmnopqrstuvwxyz1234567890");
    static const QString capitals = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    QString encoded;
    for (const QChar c : name.toLower()) {
        if (allowed.contains(c) || (keepCapitals && capitals.contains(c)))
            encoded.append(c);
    }
    return encoded;
}

// For service "My Svc" and login name L the path is "/var/tmp/mysvc.L". If no password entry is
// found, the path ends in a bare ".".
QString controlSocketPath(const QString &serviceName)
{
    const struct passwd *entry = ::getpwuid(::getuid());
    const QString user = entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
    return QStringLiteral("/var/tmp/") + encodeServiceName(serviceName, false)
        + QLatin1Char('.') + user;
}

bool connectToService(QtUnixSocket *socket, const QString &serviceName, int milliseconds)
{
    const QString path = controlSocketPath(serviceName);
    if (!socket->connectTo(path, milliseconds))
        return false;
    uid_t owner = 0;
    // A listener whose user cannot be determined is refused just like one owned by another user;
    // abort drops the connection in both cases.
    if (!socket->peerUserId(&owner)) {
        qWarning("QtService: cannot tell which user listens on %s; the service counts as not running.",
                 qPrintable(path));
    } else if (owner != ::getuid()) {
        qWarning("QtService: %s is held by user id %llu, not by this user; the service counts as "
                 "not running.", qPrintable(path), static_cast<unsigned long long>(owner));
    } else {
        return true;
    }
    socket->abort();
    return false;
}

bool sendControlCommand(const QString &serviceName, const QString &command)
{
    // Connecting and waiting for the reply share one deadline, so a slow connect leaves less time
    // for the reply.
    const QDeadlineTimer deadline(ControlRequestTimeout);
    QtUnixSocket socket;
    if (!connectToService(&socket, serviceName, int(deadline.remainingTime())))
        return false;
    socket.write((command + QStringLiteral("\r\n")).toLatin1());
    socket.flush();
    // Also ends when the service closes the connection without a reply.
    socket.waitForReadyRead(int(deadline.remainingTime()));
    QByteArray reply = socket.readAll();
    // Everything from the first NUL on is ignored. The rest must be exactly "true": a reply with a
    // trailing CR LF, no reply at all, or a timeout all give false.
    const int end = reply.indexOf('\0');
    if (end >= 0)
        reply.truncate(end);
    socket.close();
    return reply == "true";
}
