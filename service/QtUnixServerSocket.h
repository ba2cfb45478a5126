// A listening Unix-domain stream socket handed to QTcpServer, so Qt's server machinery accepts on it.
#pragma once

#include <QTcpServer>

class QtUnixServerSocket : public QTcpServer
{
    Q_OBJECT
public:
    explicit QtUnixServerSocket(QObject *parent = nullptr);

    // Listens at the path, replacing a leftover socket file; on failure nothing listens.
    void setPath(const QString &path);
    // Stops listening and removes the socket file.
    void close();
    QString path() const;

private:
    QString m_path;
};
