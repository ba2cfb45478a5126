// The control socket's address and the client side of its line protocol, shared by the
// detached start, the controller and the server.
#pragma once

#include <QString>

class QtUnixSocket;

// How long a controller waits for the service, from connecting to the reply, in milliseconds.
// A process that accepts and never answers (or never accepts) fails the request instead of
// holding the controller forever.
const int ControlRequestTimeout = 5000;

// The name's lower-case letters and digits, in order; capitals survive only with keepCapitals,
// and since the name is lowered first both settings give the same result.
QString encodeServiceName(const QString &name, bool keepCapitals);

// "/var/tmp/" + encoded name + "." + login name of the real user: one socket per user.
QString controlSocketPath(const QString &serviceName);

// Connects to this user's control socket within the time given; nothing is sent. False when
// nothing listens there, or when the listener runs as another user (anyone may take the path
// first in the shared /var/tmp): then one line on standard error names the path and its user id.
bool connectToService(QtUnixSocket *socket, const QString &serviceName, int milliseconds);

// Sends one request on a fresh connection; true exactly when the service answered "true"
// within ControlRequestTimeout.
bool sendControlCommand(const QString &serviceName, const QString &command);
