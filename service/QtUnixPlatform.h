// The few platform calls behind the control socket: close-on-exec Unix stream sockets,
// socket addresses that refuse a path they cannot hold, a bounded connect, the peer's user id,
// and what may be removed from a path in a folder that other users share.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace QtUnixPlatform {

// A new Unix-domain stream socket that no started program inherits; -1 on failure.
int openStreamSocket();

// Fills the address for the path; false when the path does not fit the address field whole
// (terminator included), so that no other, shorter path is ever used in its place.
bool makeAddress(const QByteArray &path, sockaddr_un *address, socklen_t *length);

// Connects a blocking socket; a listener whose queue of unaccepted connections is full makes
// connect() wait for room, so the wait is cut after the given time (at least 1 ms).
bool connectWithin(int descriptor, const sockaddr_un &address, socklen_t length, int milliseconds);

// The effective user id of the process at the other end of a connected Unix socket: for a
// client, the user that opened the listening socket.
bool peerUserId(int descriptor, uid_t *uid);

// Makes the path free for a new socket. Only a leftover of this user (a socket or a plain file,
// owned by the real user id) is removed; a symbolic link is never followed or removed, and
// nothing of another user is touched, even by the superuser. False when something else holds
// the path, with a description of it (kind and owner's user id) in holder.
bool removeLeftover(const QByteArray &path, QString *holder);

// What lies at the path, for a message: "a socket of user id 1001"; empty when nothing does.
QString describePath(const QByteArray &path);

} // namespace QtUnixPlatform
