// Opens the control socket's listening Unix-domain socket and gives it to QTcpServer.
#include "QtUnixServerSocket.h"

#include "QtUnixPlatform.h"

#include <cerrno>
#include <unistd.h>

QtUnixServerSocket::QtUnixServerSocket(QObject *parent)
    : QTcpServer(parent)
{
}

void QtUnixServerSocket::setPath(const QString &path)
{
    m_path.clear();
    m_heldBy.clear();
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
    // /var/tmp is shared: another user may have put anything at this user's path first.
    if (!QtUnixPlatform::removeLeftover(bytes, &m_heldBy)) {
        ::close(descriptor);
        return;
    }
    if (::bind(descriptor, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        // Something appeared between the removal and bind(); bind() never follows a link.
        if (errno == EADDRINUSE) {
            m_heldBy = QtUnixPlatform::describePath(bytes);
            if (m_heldBy.isEmpty())
                m_heldBy = QStringLiteral("something that appeared and went again");
        }
        ::close(descriptor);
        return;
    }
    if (::listen(descriptor, 5) != 0 || !setSocketDescriptor(descriptor)) {
        // The file is the one bind() just made.
        ::unlink(bytes.constData());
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

QString QtUnixServerSocket::heldBy() const
{
    return m_heldBy;
}
