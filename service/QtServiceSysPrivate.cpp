// The control socket's server side (CR LF request lines, bare "true"/"false" replies, peers of
// this user only) and the system log of the running service.
#include "QtServiceSysPrivate.h"

#include "QtServiceControl.h"
#include "QtUnixPlatform.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <cstring>
#include <syslog.h>
#include <unistd.h>

QtServiceSysPrivate::QtServiceSysPrivate(QtServiceBase::ServiceFlags flags)
    : m_flags(flags)
{
}

QtServiceSysPrivate::~QtServiceSysPrivate() = default;

void QtServiceSysPrivate::setServiceFlags(QtServiceBase::ServiceFlags flags)
{
    m_flags = flags;
}

int QtServiceSysPrivate::pendingInputCount() const
{
    return m_pending.size();
}

void QtServiceSysPrivate::incomingConnection(qintptr descriptor)
{
    // The socket file is reachable by others (the superuser at least); only this user may
    // control the service, and a stranger gets no reply at all.
    uid_t peer = 0;
    if (!QtUnixPlatform::peerUserId(int(descriptor), &peer) || peer != ::getuid()) {
        ::close(int(descriptor));
        return;
    }
    auto *connection = new QTcpSocket(this);
    if (!connection->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState,
                                         QIODevice::ReadWrite)) {
        delete connection;
        ::close(int(descriptor));
        return;
    }
    connect(connection, SIGNAL(readyRead()), this, SLOT(slotReady()));
    connect(connection, SIGNAL(disconnected()), this, SLOT(slotClosed()));
}

void QtServiceSysPrivate::slotReady()
{
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    if (!connection)
        return;
    m_pending[connection].append(connection->readAll());

    // An empty line ends this round; lines after it wait for the next data on the connection.
    QString command = getCommand(connection);
    while (!command.isEmpty()) {
        const bool accepted = handleCommand(command);
        connection->write(accepted ? "true" : "false");
        connection->flush();
        command = getCommand(connection);
    }

    // No request is that long: a peer that sends more without a line end is not a controller,
    // and keeping its bytes would let it grow the service without bound.
    const auto pending = m_pending.constFind(connection);
    if (pending != m_pending.constEnd() && pending->isOverfull()) {
        m_pending.remove(connection);
        connection->abort();
        connection->deleteLater();
    }
}

void QtServiceSysPrivate::slotClosed()
{
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    if (!connection)
        return;
    m_pending.remove(connection);
    connection->deleteLater();
}

QString QtServiceSysPrivate::getCommand(const QTcpSocket *connection)
{
    auto pending = m_pending.find(connection);
    QByteArray line;
    if (pending == m_pending.end() || !pending->takeLine(&line))
        return QString();
    // A NUL is a byte of the line like any other, so the line matches no request.
    return QString::fromUtf8(line.constData(), line.size());
}

bool QtServiceSysPrivate::handleCommand(const QString &command)
{
    QtServiceBase *service = QtServiceBase::instance();
    if (!service)
        return false;
    if (command == QLatin1String("terminate")) {
        if (m_flags & QtServiceBase::CannotBeStopped)
            return false;
        service->stop();
        QCoreApplication::quit();
        return true;
    }
    if (command == QLatin1String("pause") || command == QLatin1String("resume")) {
        if (!(m_flags & QtServiceBase::CanBeSuspended))
            return false;
        if (command == QLatin1String("pause"))
            service->pause();
        else
            service->resume();
        return true;
    }
    if (command == QLatin1String("alive"))
        return true;
    if (command.startsWith(QLatin1String("num:")) && command.size() > 4) {
        // Not a number gives code 0, as does a missing one on the sending side.
        service->processCommand(command.mid(4).toInt());
        return true;
    }
    return false;
}

void QtServiceSysPrivate::logMessage(const QString &serviceName, const QString &message, int type)
{
    int priority = LOG_INFO;
    if (type == QtServiceBase::Error)
        priority = LOG_ERR;
    else if (type == QtServiceBase::Warning)
        priority = LOG_WARNING;

    QList<QByteArray> lines;
    for (const QString &line : message.split(QLatin1Char('\n')))
        lines.append(line.toLocal8Bit());

    QMutexLocker locker(&m_logMutex);
    if (!m_ident) {
        const QByteArray ident = encodeServiceName(serviceName, true).toLocal8Bit();
        m_ident.reset(new char[size_t(ident.size()) + 1]);
        std::memcpy(m_ident.get(), ident.constData(), size_t(ident.size()));
        m_ident[size_t(ident.size())] = '\0';
    }
    ::openlog(m_ident.get(), LOG_PID, LOG_DAEMON);
    for (const QByteArray &line : qAsConst(lines))
        ::syslog(priority, "%s", line.constData());
    ::closelog();
}
