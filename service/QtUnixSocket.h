// A client Unix-domain stream connection handed to QTcpSocket, then used as an ordinary Qt socket.
#pragma once

#include <QTcpSocket>

class QtUnixSocket : public QTcpSocket
{
    Q_OBJECT
public:
    explicit QtUnixSocket(QObject *parent = nullptr);

    // True when connected to the socket at the path.
    bool connectTo(const QString &path);
};
