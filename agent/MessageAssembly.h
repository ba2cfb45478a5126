// MessageAssembly: joins the text pieces received on each connection into complete JSON documents.
#ifndef MESSAGEASSEMBLY_H
#define MESSAGEASSEMBLY_H

#include <cstddef>
#include <string>
#include <unordered_map>

class MessageAssembly
{
public:
    enum Result {
        Pending,   // nothing to dispatch yet
        Document,  // *document holds one complete JSON document; the connection's pending text is empty again
        Overflow   // the pending text passed MaxPendingBytes and was dropped; the connection must be closed
    };

    static const size_t MaxPendingBytes = 4 * 1024 * 1024;

    // Appends one received piece of a connection; finalPiece tells that it ends a WebSocket message.
    Result append(const void *connection, const char *data, size_t len, bool finalPiece, std::string *document);
    // Forgets what a closed connection left pending.
    void drop(const void *connection);
    size_t pendingConnections() const { return m_pending.size(); }

private:
    std::unordered_map<const void *, std::string> m_pending;
};

#endif // MESSAGEASSEMBLY_H
