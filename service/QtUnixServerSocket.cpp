// Opens the control socket's listening Unix-domain socket and gives it to QTcpServer.
#include "QtUnixServerSocket.h"

#include "QtUnixPlatform.h"

#include <unistd.h>

QtUnixServerSocket::QtUnixServerSocket(QObject *parent)
    : QTcpServer(parent)
{
}

void QtUnixServerSocket::setPath(const QString &path)
{
    m_path.clear();
    const QByteArray bytes = path.toLatin1();
    sockaddr_un address;
    socklen_t length = 0;
    if (!QtUnixPlatform::makeAddress(bytes, &address, &length)) {
        // A cut path would be another file that no client looks for.
        qWarning("QtService: control socket path '%s' does not fit a socket address; "
                 "running without a control socket.", bytes.constData());
        return;
    }
    const int descriptor = QtUnixPlatform::openStreamSocket();
    if (descriptor < 0)
        return;
    ::unlink(bytes.constData());
    if (::bind(descriptor, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(descriptor, 5) != 0
        || !setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        return;
    }
    m_path = path;
}

void QtUnixServerSocket::close()
{
    QTcpServer::close();
    if (!m_path.isEmpty()) {
        ::unlink(m_path.toLatin1().constData());
        m_path.clear();
    }
}

QString QtUnixServerSocket::path() const
{
    return m_path;
}
