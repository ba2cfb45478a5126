// LoopbackHost: the Host header check made before any request is served.
#include "LoopbackHost.h"

#include <strings.h>

namespace {

// One to five ASCII digits from the given index to the end of the text; an empty port, as in
// "localhost:", fails.
bool isPort(const std::string &text, size_t from)
{
    const size_t digits = text.size() - from;
    if (digits == 0 || digits > 5)
        return false;
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

} // namespace

bool LoopbackHost::isAllowed(const std::string &host)
{
    static const char *const names[] = {"127.0.0.1", "localhost", "[::1]"};
    for (const char *name : names) {
        const size_t length = std::char_traits<char>::length(name);
        // The name must match a prefix in any letter case, and the header must then end or
        // continue with ":" and a port, so "localhost.example" fails.
        if (host.size() < length || strncasecmp(host.c_str(), name, length) != 0)
            continue;
        if (host.size() == length)
            return true;
        if (host[length] == ':' && isPort(host, length + 1))
            return true;
    }
    return false;
}
