// Platform calls for the control socket; Linux and macOS differ in close-on-exec and peer credentials.
#include "QtUnixPlatform.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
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

} // namespace QtUnixPlatform
