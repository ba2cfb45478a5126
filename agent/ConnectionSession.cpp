// ConnectionSession: per-connection request text with its bounds, waiting requests and replies.
#include "ConnectionSession.h"
#include "PendingTextBudget.h"

#include <new>
#include <utility>
#include <vector>

namespace {

// The bytes of one connection's per-session data. A zero-filled block starts with constructed
// false, so in() returns null until createIn() places a session in storage.
struct SessionSlot
{
    bool constructed;
    alignas(ConnectionSession) unsigned char storage[sizeof(ConnectionSession)];
};

} // namespace

size_t ConnectionSession::slotSize()
{
    return sizeof(SessionSlot);
}

ConnectionSession *ConnectionSession::createIn(void *slot, quint64 id)
{
    SessionSlot *place = static_cast<SessionSlot *>(slot);
    // A null slot, or one that already holds a live session, is refused, so nothing is ever built
    // over a live object.
    if (!place || place->constructed)
        return nullptr;
    ConnectionSession *session = new (place->storage) ConnectionSession(id);
    place->constructed = true;
    return session;
}

ConnectionSession *ConnectionSession::in(void *slot)
{
    SessionSlot *place = static_cast<SessionSlot *>(slot);
    return place && place->constructed ? reinterpret_cast<ConnectionSession *>(place->storage) : nullptr;
}

void ConnectionSession::destroyIn(void *slot)
{
    if (ConnectionSession *session = in(slot)) {
        session->~ConnectionSession();
        // The flag is cleared after the destructor, so a second destroyIn() finds nothing and
        // releases the budget only once.
        static_cast<SessionSlot *>(slot)->constructed = false;
    }
}

ConnectionSession::ConnectionSession(quint64 id)
    : m_id(id)
{
}

ConnectionSession::~ConnectionSession()
{
    // Gives back whatever this connection still has counted against the process-wide budget.
    PendingTextBudget::release(m_reserved);
}

bool ConnectionSession::receive(const char *data, size_t len, bool messageEnds)
{
    // With short-circuiting, the global budget is reserved only after the per-connection bound
    // passes. For example, with 4 MiB minus 10 bytes pending, a 20-byte piece is refused and
    // nothing is reserved.
    if (pendingBytes() + len > MaxPendingBytes || !PendingTextBudget::reserve(len))
        return false;
    m_reserved += len;
    std::vector<MessageAssembly::Outcome> outcomes;
    m_assembly.append(data, len, messageEnds, &outcomes);
    for (MessageAssembly::Outcome &outcome : outcomes) {
        // Text moved into the work queue is counted here, so pendingBytes() covers both unfinished
        // text and waiting requests.
        m_workBytes += outcome.text.size();
        m_work.push_back(std::move(outcome));
    }
    // The reservation grew by len above; settling gives back any part that the session no longer
    // holds.
    settleBudget();
    return true;
}

MessageAssembly::Outcome ConnectionSession::takeWork()
{
    // Needs hasWork(): front() on an empty deque is undefined.
    MessageAssembly::Outcome outcome = std::move(m_work.front());
    m_work.pop_front();
    m_workBytes -= outcome.text.size();
    settleBudget();
    return outcome;
}

void ConnectionSession::queueReply(std::string reply)
{
    // Reply bytes are tracked apart and are not counted against PendingTextBudget.
    m_replyBytes += reply.size();
    m_replies.push_back(std::move(reply));
}

std::string ConnectionSession::takeReply()
{
    // Needs hasReply(), for the same reason as takeWork().
    std::string reply = std::move(m_replies.front());
    m_replies.pop_front();
    m_replyBytes -= reply.size();
    return reply;
}

// What the process-wide budget counts for this connection follows what it holds now.
void ConnectionSession::settleBudget()
{
    const size_t held = pendingBytes();
    // This only ever shrinks the reservation; growth happens in receive(). For example, with 100
    // reserved and 60 held, 40 is released and m_reserved becomes 60.
    if (held < m_reserved) {
        PendingTextBudget::release(m_reserved - held);
        m_reserved = held;
    }
}
