// Connects to a Unix-domain socket and hands the descriptor to QTcpSocket.
#include "QtUnixSocket.h"

#include "QtUnixPlatform.h"

#include <unistd.h>

QtUnixSocket::QtUnixSocket(QObject *parent)
    : QTcpSocket(parent)
{
}

bool QtUnixSocket::connectTo(const QString &path, int milliseconds)
{
    sockaddr_un address;
    socklen_t length = 0;
    if (!QtUnixPlatform::makeAddress(path.toLatin1(), &address, &length))
        return false;
    const int descriptor = QtUnixPlatform::openStreamSocket();
    if (descriptor < 0)
        return false;
    // A negative time means a plain blocking connect with no limit; zero or more goes through
    // connectWithin, where zero becomes a 1 ms limit.
    const bool connected = milliseconds < 0
        ? ::connect(descriptor, reinterpret_cast<sockaddr *>(&address), length) == 0
        : QtUnixPlatform::connectWithin(descriptor, address, length, milliseconds);
    // Until setSocketDescriptor succeeds the descriptor still belongs to this method, so every
    // failure closes it here.
    if (!connected || !setSocketDescriptor(descriptor, ConnectedState, ReadWrite)) {
        ::close(descriptor);
        return false;
    }
    return true;
}

bool QtUnixSocket::peerUserId(uid_t *uid) const
{
    // False while no descriptor is set, so an unconnected socket never reports a user id.
    return socketDescriptor() >= 0 && QtUnixPlatform::peerUserId(int(socketDescriptor()), uid);
}
