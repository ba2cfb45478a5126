// The few platform calls behind the control socket: close-on-exec Unix stream sockets,
// socket addresses that refuse a path they cannot hold, and the peer's user id.
#pragma once

#include <QByteArray>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace QtUnixPlatform {

// A new Unix-domain stream socket that no started program inherits; -1 on failure.
int openStreamSocket();

// Fills the address for the path; false when the path does not fit the address field whole
// (terminator included), so that no other, shorter path is ever used in its place.
bool makeAddress(const QByteArray &path, sockaddr_un *address, socklen_t *length);

// The effective user id of the process at the other end of a connected Unix socket.
bool peerUserId(int descriptor, uid_t *uid);

} // namespace QtUnixPlatform
