// MessageAssembly: per-connection joining of received text into JSON documents.
#include "MessageAssembly.h"
#include "OrvyJsonAPI.h"

#include <cstring>

MessageAssembly::Result MessageAssembly::append(const void *connection, const char *data, size_t len,
                                                bool finalPiece, std::string *document)
{
    Q_UNUSED(finalPiece);
    if (len == 0)
        return Pending;
    std::string &pending = m_pending[connection];
    // A piece contributes the bytes before its first zero byte.
    const void *nul = std::memchr(data, '\0', len);
    pending.append(data, nul ? static_cast<const char *>(nul) - data : len);
    if (pending.size() > MaxPendingBytes) {
        m_pending.erase(connection);
        return Overflow;
    }
    if (pending.empty() || !OrvyJsonAPI::IsJsonString(pending))
        return Pending;
    document->swap(pending);
    m_pending.erase(connection);
    return Document;
}

void MessageAssembly::drop(const void *connection)
{
    m_pending.erase(connection);
}
