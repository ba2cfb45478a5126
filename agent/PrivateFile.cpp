// PrivateFile: owner-only files written with plain POSIX calls.
#include "PrivateFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

PrivateFile::~PrivateFile()
{
    close();
}

bool PrivateFile::create(const QString &path)
{
    // Closes any earlier descriptor and clears a past write failure, so one object can be reused
    // for a new file.
    close();
    m_failed = false;
    m_path = path;
    const QByteArray native = QFile::encodeName(path);
    // Mode 0600 applies only to a newly made file and is narrowed by the umask; fchmod below sets
    // it every time.
    m_descriptor = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // An older file of the same name may have been created with other permissions.
    if (m_descriptor >= 0 && ::fchmod(m_descriptor, 0600) != 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
    return m_descriptor >= 0;
}

bool PrivateFile::write(const char *data, size_t size)
{
    // A short write moves on: 100 bytes with 60 written leaves 40 for the next round.
    while (m_descriptor >= 0 && !m_failed && size > 0) {
        const ssize_t written = ::write(m_descriptor, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure, so the loop cannot spin forever.
        if (written <= 0) {
            m_failed = true;
            break;
        }
        data += written;
        size -= size_t(written);
    }
    return m_descriptor >= 0 && !m_failed;
}

bool PrivateFile::close()
{
    if (m_descriptor < 0)
        return false;
    const bool closed = ::close(m_descriptor) == 0;
    m_descriptor = -1;
    // A failed earlier write makes close return false too.
    return closed && !m_failed;
}
