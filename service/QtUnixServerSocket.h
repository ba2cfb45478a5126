// A listening Unix-domain stream socket handed to QTcpServer, so Qt's server machinery accepts on it.
#pragma once

#include <QTcpServer>

class QtUnixServerSocket : public QTcpServer
{
    Q_OBJECT
public:
    explicit QtUnixServerSocket(QObject *parent = nullptr);

    // Listens at the path, replacing a leftover of this user; on failure nothing listens.
    void setPath(const QString &path);
    // Stops listening and removes the socket file.
    void close();
    QString path() const;
    // What held the path when the last setPath could not replace it ("a socket of user id
    // 1001"); empty when it listens, or when it failed for another reason.
    QString heldBy() const;

private:
    QString m_path;
    QString m_heldBy;
};
