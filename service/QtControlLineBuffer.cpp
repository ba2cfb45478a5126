// Splits a control connection's bytes into CR LF lines without searching any byte twice and
// without moving the rest after every line, however many lines arrive at once.
#include "QtControlLineBuffer.h"

void QtControlLineBuffer::append(const QByteArray &bytes)
{
    m_bytes.append(bytes);
}

bool QtControlLineBuffer::takeLine(QByteArray *line)
{
    const int end = m_bytes.indexOf("\r\n", m_searchFrom);
    if (end < 0) {
        // A CR at the end may be the first half of a line end that is still on its way.
        m_searchFrom = qMax(m_start, m_bytes.size() - 1);
        compact();
        return false;
    }
    *line = m_bytes.mid(m_start, end - m_start);
    m_start = end + 2;
    m_searchFrom = m_start;
    return true;
}

bool QtControlLineBuffer::isOverfull() const
{
    int waiting = pendingSize();
    if (waiting > 0 && m_bytes.endsWith('\r'))
        --waiting;
    return waiting > MaxPendingBytes;
}

int QtControlLineBuffer::pendingSize() const
{
    return m_bytes.size() - m_start;
}

// Drops what was handed out; called once no complete line is left, so a burst of many lines
// moves the rest once, not once per line.
void QtControlLineBuffer::compact()
{
    if (m_start == 0)
        return;
    m_bytes.remove(0, m_start);
    m_searchFrom -= m_start;
    m_start = 0;
}
