// The control-socket server of a running service: the line protocol and the service's system log.
#pragma once

#include "QtControlLineBuffer.h"
#include "QtService.h"
#include "QtUnixServerSocket.h"

#include <QHash>
#include <QMutex>

#include <memory>

class QTcpSocket;

class QtServiceSysPrivate : public QtUnixServerSocket
{
    Q_OBJECT
public:
    explicit QtServiceSysPrivate(QtServiceBase::ServiceFlags flags);
    ~QtServiceSysPrivate() override;

    void setServiceFlags(QtServiceBase::ServiceFlags flags);

    // Any thread: one entry per line of the message, under the service's encoded name.
    void logMessage(const QString &serviceName, const QString &message, int type);

    // Takes the next complete line (ended by CR LF) from the connection's pending input;
    // empty when there is none, or for an empty line.
    QString getCommand(const QTcpSocket *connection);

    // Connections with input still waiting for its CR LF.
    int pendingInputCount() const;

protected:
    void incomingConnection(qintptr descriptor) override;

private Q_SLOTS:
    void slotReady();
    void slotClosed();

private:
    bool handleCommand(const QString &command);

    // Guards the identifier and the open-write-close sequence: the log connection is
    // process-wide, and another thread's closelog would drop the identifier mid-message.
    QMutex m_logMutex;
    std::unique_ptr<char[]> m_ident; // locked by m_logMutex; the system log points into it
    QtServiceBase::ServiceFlags m_flags;
    QHash<const QTcpSocket *, QtControlLineBuffer> m_pending;
};
