// MessageAssembly: per-connection joining of received text into JSON documents, in linear time.
#include "MessageAssembly.h"
#include "OrvyJsonAPI.h"

#include <cstring>

namespace {

// The white space the JSON parser skips around a document.
bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool onlySpace(const char *data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        if (!isJsonSpace(data[i]))
            return false;
    }
    return true;
}

const size_t NotClosed = static_cast<size_t>(-1);

} // namespace

MessageAssembly::Result MessageAssembly::append(const void *connection, const char *data, size_t len,
                                                std::string *document)
{
    // A piece contributes the bytes before its first zero byte.
    if (const void *nul = std::memchr(data, '\0', len))
        len = static_cast<const char *>(nul) - data;
    if (len == 0)
        return Pending;

    Connection &pending = m_pending[connection];
    if (pending.scan == Scan::Closing)
        return Pending;
    if (pending.length + len > MaxPendingBytes) {
        pending = Connection();
        pending.scan = Scan::Closing;
        return Overflow;
    }
    pending.length += len;
    if (pending.scan == Scan::Dead)
        return Pending;
    pending.text.append(data, len);

    const size_t closedAt = scanPiece(&pending, data, len);
    if (closedAt != NotClosed) {
        // The brackets balance. Only white space may follow the document, and then the parser
        // decides; either way the text is settled: a document now, or never one.
        if (onlySpace(data + closedAt, len - closedAt) && OrvyJsonAPI::IsJsonString(pending.text)) {
            document->swap(pending.text);
            m_pending.erase(connection);
            return Document;
        }
        pending.scan = Scan::Dead;
    }
    if (pending.scan == Scan::Dead)
        pending.text = std::string();   // from now on its bytes are only counted, against the bound
    return Pending;
}

void MessageAssembly::drop(const void *connection)
{
    m_pending.erase(connection);
}

// Advances the bracket scan over one piece; returns the offset just after the bracket that closes
// the top-level object or array, or NotClosed. Marks the text Dead when it cannot start a document.
size_t MessageAssembly::scanPiece(Connection *pending, const char *data, size_t len)
{
    static const char bom[] = "\xEF\xBB\xBF";
    const size_t start = pending->text.size() - len;  // offset of this piece in the pending text
    for (size_t i = 0; i < len; ++i) {
        const char c = data[i];
        if (pending->scan == Scan::Leading) {
            // The parser also takes a byte-order mark at the very start.
            if (isJsonSpace(c) || (start + i < 3 && c == bom[start + i]))
                continue;
            if (c != '{' && c != '[') {
                pending->scan = Scan::Dead;
                return NotClosed;
            }
            pending->scan = Scan::Inside;
            pending->depth = 1;
            continue;
        }
        if (pending->inString) {
            if (pending->escaped)
                pending->escaped = false;
            else if (c == '\\')
                pending->escaped = true;
            else if (c == '"')
                pending->inString = false;
            continue;
        }
        switch (c) {
        case '"':
            pending->inString = true;
            break;
        case '{':
        case '[':
            ++pending->depth;
            break;
        case '}':
        case ']':
            if (--pending->depth == 0)
                return i + 1;
            break;
        default:
            break;
        }
    }
    return NotClosed;
}
