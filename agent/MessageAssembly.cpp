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

const char kByteOrderMark[] = "\xEF\xBB\xBF";

} // namespace

void MessageAssembly::append(const char *data, size_t len, bool messageEnds, std::vector<Outcome> *outcomes)
{
    // A piece contributes the bytes before its first zero byte.
    if (const void *nul = std::memchr(data, '\0', len))
        len = static_cast<size_t>(static_cast<const char *>(nul) - data);

    size_t kept = 0; // start of the bytes of this piece not yet copied into m_text
    for (size_t i = 0; i < len; ++i) {
        const char c = data[i];
        switch (m_scan) {
        case Scan::Dead:
            kept = i + 1;
            continue;
        case Scan::Leading: {
            const size_t offset = m_text.size() + (i - kept);
            // The parser also takes a byte-order mark at the very start.
            if (isJsonSpace(c) || (offset < 3 && c == kByteOrderMark[offset]))
                continue;
            if (c == '{' || c == '[') {
                m_scan = Scan::Inside;
                m_depth = 1;
                continue;
            }
            // Nothing that starts this way is JSON: answer once and skip to the end of the message.
            reset();
            m_scan = Scan::Dead;
            kept = i + 1;
            outcomes->push_back(Outcome{Outcome::Unsupported, std::string()});
            continue;
        }
        case Scan::Inside:
            break;
        }
        if (m_inString) {
            if (m_escaped)
                m_escaped = false;
            else if (c == '\\')
                m_escaped = true;
            else if (c == '"')
                m_inString = false;
            continue;
        }
        if (c == '"') {
            m_inString = true;
        } else if (c == '{' || c == '[') {
            ++m_depth;
        } else if ((c == '}' || c == ']') && --m_depth == 0) {
            m_text.append(data + kept, i + 1 - kept);
            kept = i + 1;
            closeDocument(outcomes);
        }
    }
    if (m_scan != Scan::Dead)
        m_text.append(data + kept, len - kept);
    if (messageEnds && m_scan == Scan::Dead)
        reset();
}

// The top level has closed: the text up to here is a document now, or never one.
void MessageAssembly::closeDocument(std::vector<Outcome> *outcomes)
{
    if (OrvyJsonAPI::IsJsonString(m_text)) {
        outcomes->push_back(Outcome{Outcome::Document, std::string()});
        outcomes->back().text.swap(m_text);
    } else {
        outcomes->push_back(Outcome{Outcome::Unsupported, std::string()});
    }
    reset();
}

void MessageAssembly::reset()
{
    m_text = std::string();
    m_scan = Scan::Leading;
    m_depth = 0;
    m_inString = false;
    m_escaped = false;
}
