// MessageAssembly: joins the text pieces received on each connection into complete JSON documents.
// Each piece is scanned once; the full JSON parse runs only when the brackets close, so a request
// costs time in proportion to its size however many pieces it arrives in.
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
        Overflow   // the pending text would pass MaxPendingBytes and was dropped; the connection must be closed
    };

    static const size_t MaxPendingBytes = 4 * 1024 * 1024;

    // Appends one received piece of a connection (cut at its first zero byte). A document is
    // reported exactly when the connection's whole pending text has become one JSON object or array.
    Result append(const void *connection, const char *data, size_t len, std::string *document);
    // Forgets what a closed connection left pending.
    void drop(const void *connection);
    size_t pendingConnections() const { return m_pending.size(); }

private:
    // Where the scan of a connection's pending text stands.
    enum class Scan {
        Leading,   // only white space so far
        Inside,    // inside the top-level object or array
        Dead,      // can never become a document: more text cannot help
        Closing    // overflowed; the connection is being closed and its text is ignored
    };
    // Per-connection state: created by the first piece, removed on dispatch or drop.
    struct Connection {
        std::string text;       // kept only while it may still become a document
        size_t length = 0;      // bytes received since the last document
        Scan scan = Scan::Leading;
        size_t depth = 0;       // open brackets outside strings
        bool inString = false;
        bool escaped = false;   // the previous string byte was a backslash
    };

    static size_t scanPiece(Connection *pending, const char *data, size_t len);

    std::unordered_map<const void *, Connection> m_pending;
};

#endif // MESSAGEASSEMBLY_H
