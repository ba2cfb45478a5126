// Platform calls for the control socket; Linux and macOS differ in close-on-exec and peer credentials.
#include "QtUnixPlatform.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace QtUnixPlatform {

int openStreamSocket()
{
#ifdef SOCK_CLOEXEC
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    // macOS has no SOCK_CLOEXEC; the main thread opens these, so the short window before
    // fcntl is not raced by a player start on this thread.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (descriptor >= 0 && ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
#endif
}

bool makeAddress(const QByteArray &path, sockaddr_un *address, socklen_t *length)
{
    std::memset(address, 0, sizeof(*address));
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address->sun_path))
        return false;
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()));
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
#ifdef __APPLE__
    address->sun_len = static_cast<decltype(address->sun_len)>(*length);
#endif
    return true;
}

bool connectWithin(int descriptor, const sockaddr_un &address, socklen_t length, int milliseconds)
{
    // A zero send timeout would mean "no limit".
    const int bounded = milliseconds > 0 ? milliseconds : 1;
    struct timeval limit;
    limit.tv_sec = bounded / 1000;
    limit.tv_usec = (bounded % 1000) * 1000;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0)
        return false;
    return ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), length) == 0;
}

bool peerUserId(int descriptor, uid_t *uid)
{
#if defined(SO_PEERCRED)
    struct ucred credentials;
    socklen_t size = sizeof(credentials);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof(credentials))
        return false;
    *uid = credentials.uid;
    return true;
#else
    gid_t gid;
    return ::getpeereid(descriptor, uid, &gid) == 0;
#endif
}

namespace {

QString describe(const struct stat &info)
{
    const char *kind = "something";
    if (S_ISSOCK(info.st_mode))
        kind = "a socket";
    else if (S_ISREG(info.st_mode))
        kind = "a file";
    else if (S_ISLNK(info.st_mode))
        kind = "a symbolic link";
    else if (S_ISDIR(info.st_mode))
        kind = "a folder";
    return QStringLiteral("%1 of user id %2").arg(QLatin1String(kind)).arg(qulonglong(info.st_uid));
}

} // namespace

QString describePath(const QByteArray &path)
{
    struct stat info;
    if (::lstat(path.constData(), &info) != 0)
        return QString();
    return describe(info);
}

bool removeLeftover(const QByteArray &path, QString *holder)
{
    struct stat info;
    // Nothing there, or a path that cannot be looked at: bind() decides.
    if (::lstat(path.constData(), &info) != 0)
        return true;
    // In a sticky folder only the owner (or the superuser) can remove or rename an entry, so
    // what was checked here is still what unlink() removes.
    const bool ours = info.st_uid == ::getuid() && (S_ISSOCK(info.st_mode) || S_ISREG(info.st_mode));
    if (ours && (::unlink(path.constData()) == 0 || errno == ENOENT))
        return true;
    *holder = describe(info);
    return false;
}

} // namespace QtUnixPlatform
