// The request lines of one control connection: bytes in, lines ended by CR LF out, with each
// byte searched for a line end only once and a bound on what may wait to be handed out.
#pragma once

#include <QByteArray>

class QtControlLineBuffer
{
public:
    // The most bytes a connection may hold that are not handed out as lines yet (a line without
    // its CR LF, or lines held back behind an empty one); every request is far shorter.
    static const int MaxPendingBytes = 4096;

    void append(const QByteArray &bytes);

    // Takes the next line ended by CR LF, without the CR LF; every other byte (a lone CR or
    // LF, a NUL) is part of the line. False when no complete line is left.
    bool takeLine(QByteArray *line);

    // More waits than MaxPendingBytes; a CR at the end is not counted, its LF may follow.
    bool isOverfull() const;

    // Bytes not handed out as lines yet.
    int pendingSize() const;

private:
    void compact();

    QByteArray m_bytes;
    int m_start = 0; // bytes before this were handed out
    int m_searchFrom = 0; // no CR LF starts between m_start and this
};
