// LoopbackHost: whether a request's Host header names this machine. A page on another site that
// resolves its own name to 127.0.0.1 (DNS rebinding) still sends its own name, and is refused.
#ifndef LOOPBACKHOST_H
#define LOOPBACKHOST_H

#include <string>

class LoopbackHost
{
public:
    // True for "127.0.0.1", "localhost" and "[::1]", each alone or followed by ":" and a port
    // number, in any letter case. An empty or absent header is not allowed.
    static bool isAllowed(const std::string &host);
};

#endif // LOOPBACKHOST_H
