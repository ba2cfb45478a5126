// MessageAssembly: joins the text pieces received on one connection into complete JSON documents.
// Each piece is scanned once; the full JSON parse runs only when the top level closes, so a request
// costs time in proportion to its size however many pieces it arrives in.
#ifndef MESSAGEASSEMBLY_H
#define MESSAGEASSEMBLY_H

#include <cstddef>
#include <string>
#include <vector>

class MessageAssembly
{
public:
    // What a piece produced, in the order of the text.
    struct Outcome
    {
        enum Kind {
            Document,   // text holds one complete JSON document (object or array)
            Unsupported // text that can never become a document was dropped; answer it once
        };
        Kind kind;
        std::string text; // the document; empty for Unsupported
    };

    // Appends one received piece (cut at its first zero byte). messageEnds: the piece is the last of
    // its WebSocket message. Every document that closes in the piece is reported, in order; text
    // whose first non-white character cannot start a document, or whose top level closed without
    // forming valid JSON, is reported once as Unsupported and dropped (a dead start is dropped up to
    // the end of its message). Text that may still become a document stays pending.
    void append(const char *data, size_t len, bool messageEnds, std::vector<Outcome> *outcomes);

    // Bytes of pending text held for a document that has not closed yet.
    size_t pendingBytes() const { return m_text.size(); }

private:
    enum class Scan {
        Leading, // only white space since the last document
        Inside,  // inside a top-level object or array
        Dead     // skipping the rest of a message that cannot start a document
    };

    void closeDocument(std::vector<Outcome> *outcomes);
    void reset();

    std::string m_text;     // the document being joined, from its first byte
    Scan m_scan = Scan::Leading;
    size_t m_depth = 0;     // open brackets outside strings
    bool m_inString = false;
    bool m_escaped = false; // the previous string byte was a backslash
};

#endif // MESSAGEASSEMBLY_H
