// ConnectionSession: what one command connection holds between callbacks: its pending request text,
// the requests waiting behind a Play, and the replies waiting for the socket. It lives in the
// connection's per-session data, created when the handshake completes and destroyed when it closes.
#ifndef CONNECTIONSESSION_H
#define CONNECTIONSESSION_H

#include "MessageAssembly.h"

#include <QtGlobal>

#include <deque>
#include <string>

class ConnectionSession
{
public:
    // Pending text one connection may hold: unfinished text plus requests waiting their turn.
    static const size_t MaxPendingBytes = 4 * 1024 * 1024;
    // Replies a page has not read yet; past this, the connection is not read either until it catches up.
    static const size_t MaxReplyBacklog = 1024 * 1024;

    // The session in a connection's per-session data: slotSize() bytes that libwebsockets allocates
    // (zero-filled) and frees with the connection. in() is null until createIn() and after destroyIn().
    static size_t slotSize();
    static ConnectionSession *createIn(void *slot, quint64 id);
    static ConnectionSession *in(void *slot);
    static void destroyIn(void *slot);

    explicit ConnectionSession(quint64 id);
    ~ConnectionSession();
    ConnectionSession(const ConnectionSession &) = delete;
    ConnectionSession &operator=(const ConnectionSession &) = delete;

    // Names the connection beyond its libwebsockets object, for work that outlives a callback.
    quint64 id() const { return m_id; }

    // Joins one received piece. False: taking it would pass this connection's bound or the
    // process-wide one; nothing of it was taken and the connection must be closed (1009).
    bool receive(const char *data, size_t len, bool messageEnds);

    // Requests and unusable text, in the order they arrived.
    bool hasWork() const { return !m_work.empty(); }
    MessageAssembly::Outcome takeWork();

    // While a Play waits for its downloads, the requests behind it wait too.
    bool busy() const { return m_busy; }
    void setBusy(bool busy) { m_busy = busy; }

    // Replies in the order they are sent.
    void queueReply(std::string reply);
    bool hasReply() const { return !m_replies.empty(); }
    std::string takeReply();
    size_t queuedReplyBytes() const { return m_replyBytes; }

    size_t pendingBytes() const { return m_assembly.pendingBytes() + m_workBytes; }

    // Set once the connection is being closed for holding too much; later pieces are ignored.
    bool closing() const { return m_closing; }
    void markClosing() { m_closing = true; }
    // Reception paused until the page reads the replies waiting for it.
    bool receivePaused() const { return m_receivePaused; }
    void setReceivePaused(bool paused) { m_receivePaused = paused; }

private:
    void settleBudget();

    quint64 m_id;
    MessageAssembly m_assembly;
    std::deque<MessageAssembly::Outcome> m_work;
    size_t m_workBytes = 0;
    size_t m_reserved = 0; // bytes counted against PendingTextBudget
    bool m_busy = false;
    bool m_closing = false;
    bool m_receivePaused = false;
    std::deque<std::string> m_replies;
    size_t m_replyBytes = 0;
};

#endif // CONNECTIONSESSION_H
