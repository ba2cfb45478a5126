// A client Unix-domain stream connection handed to QTcpSocket, then used as an ordinary Qt socket.
#pragma once

#include <QTcpSocket>

#include <sys/types.h>

class QtUnixSocket : public QTcpSocket
{
    Q_OBJECT
public:
    explicit QtUnixSocket(QObject *parent = nullptr);

    // True when connected to the socket at the path. With a time given, a listener that never
    // accepts cannot hold the connect longer than that.
    bool connectTo(const QString &path, int milliseconds = -1);

    // The user id the listening process had when it opened the socket.
    bool peerUserId(uid_t *uid) const;
};
