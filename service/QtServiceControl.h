// The control socket's address and the client side of its line protocol, shared by the
// detached start, the controller and the server.
#pragma once

#include <QString>

// The name's lower-case letters and digits, in order; capitals survive only with keepCapitals,
// and since the name is lowered first both settings give the same result.
QString encodeServiceName(const QString &name, bool keepCapitals);

// "/var/tmp/" + encoded name + "." + login name of the real user: one socket per user.
QString controlSocketPath(const QString &serviceName);

// Sends one request on a fresh connection; true exactly when the service answered "true".
bool sendControlCommand(const QString &serviceName, const QString &command);
