// A test receiver bound where syslog() writes (/dev/log), so entries can be read back whole:
// "<priority>timestamp identifier[pid]: message". Whatever was at /dev/log is moved aside and
// put back when the receiver goes.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QSocketNotifier>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

class SyslogReceiver
{
public:
    struct Entry
    {
        int priority = -1;
        QByteArray tag; // identifier[pid]
        QByteArray message;
    };

    SyslogReceiver() = default;
    ~SyslogReceiver() { release(); }

    // False when /dev/log cannot be taken over here (not root, read-only /dev).
    bool bind()
    {
        if (::access(LogPath, F_OK) == 0) {
            if (::rename(LogPath, SavedPath) != 0)
                return false;
            m_saved = true;
        }
        m_descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, LogPath, sizeof(address.sun_path));
        if (m_descriptor < 0
            || ::bind(m_descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            release();
            return false;
        }
        m_bound = true;
        // Drained whenever the event loop runs: a full queue would block the logging service.
        m_notifier.reset(new QSocketNotifier(m_descriptor, QSocketNotifier::Read));
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { drain(0); });
        return true;
    }

    // Entries that arrived so far, keeping those whose tag starts with the prefix.
    QList<Entry> take(const QByteArray &tagPrefix)
    {
        drain(0);
        QList<Entry> result;
        for (const Entry &entry : qAsConst(m_entries)) {
            if (entry.tag.startsWith(tagPrefix))
                result.append(entry);
        }
        return result;
    }

    // Waits until count entries with the tag prefix arrived; returns what arrived by then.
    QList<Entry> waitFor(const QByteArray &tagPrefix, int count, int milliseconds = 10000)
    {
        QDeadlineTimer deadline(milliseconds);
        QList<Entry> found = take(tagPrefix);
        while (found.size() < count && !deadline.hasExpired()) {
            drain(50);
            found = take(tagPrefix);
        }
        return found;
    }

    void clear() { drain(0); m_entries.clear(); }

private:
    static constexpr const char *LogPath = "/dev/log";
    static constexpr const char *SavedPath = "/dev/log.kestrune-test-saved";

    void drain(int milliseconds)
    {
        pollfd waiting = { m_descriptor, POLLIN, 0 };
        while (m_descriptor >= 0 && ::poll(&waiting, 1, milliseconds) > 0) {
            char buffer[65536];
            const ssize_t size = ::recv(m_descriptor, buffer, sizeof(buffer), 0);
            if (size <= 0)
                break;
            m_entries.append(parse(QByteArray(buffer, int(size))));
            milliseconds = 0;
        }
    }

    // "<30>Dec 15 15:58:00 logtest[123]: text"
    static Entry parse(const QByteArray &datagram)
    {
        Entry entry;
        const int close = datagram.indexOf('>');
        if (!datagram.startsWith('<') || close < 0)
            return entry;
        entry.priority = datagram.mid(1, close - 1).toInt();
        const QByteArray rest = datagram.mid(close + 1 + 16); // fixed-width timestamp and space
        const int colon = rest.indexOf(": ");
        entry.tag = rest.left(colon);
        entry.message = colon < 0 ? QByteArray() : rest.mid(colon + 2);
        return entry;
    }

    void release()
    {
        m_notifier.reset();
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        m_descriptor = -1;
        if (m_bound)
            ::unlink(LogPath);
        m_bound = false;
        if (m_saved)
            ::rename(SavedPath, LogPath);
        m_saved = false;
    }

    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_descriptor = -1;
    bool m_bound = false;
    bool m_saved = false;
    QList<Entry> m_entries;
};
