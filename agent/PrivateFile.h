// PrivateFile: a file only its owner may read, whatever the process's file-creation mask: what a
// user watches (playlists, subtitles) is nobody else's business.
#ifndef PRIVATEFILE_H
#define PRIVATEFILE_H

#include <QString>

#include <cstddef>

class PrivateFile
{
public:
    PrivateFile() = default;
    ~PrivateFile();
    PrivateFile(const PrivateFile &) = delete;
    PrivateFile &operator=(const PrivateFile &) = delete;

    // Creates the file (or empties an existing one) with mode 0600; never follows a symbolic link.
    bool create(const QString &path);
    // Writes all bytes; false on any failure (the file then holds a part of them).
    bool write(const char *data, size_t size);
    // Closes the file; false when a write or the close itself failed.
    bool close();
    bool isOpen() const { return m_descriptor >= 0; }
    const QString &path() const { return m_path; }

private:
    int m_descriptor = -1;
    bool m_failed = false;
    QString m_path;
};

#endif // PRIVATEFILE_H
