// TlsFiles: which certificate and key the TLS port serves: the pair installed next to the
// executable, else the user's own pair in the helper's data folder.
#ifndef TLSFILES_H
#define TLSFILES_H

#include <QString>

class TlsFiles
{
public:
    enum Origin { NextToExecutable, UserFolder };

    TlsFiles() = default;

    // appFolder holds the executable; userFolder is the user's TLS folder (see userFolder()).
    // Either file next to the executable keeps that pair, so that a half-installed pair shows
    // up as an unserved port instead of being replaced silently. Otherwise the user's pair is
    // taken when its certificate is there and its key is private to this user. Otherwise the
    // pair next to the executable is named all the same, and the port stays unserved.
    static TlsFiles locate(const QString &appFolder, const QString &userFolder);

    // <application data>/tls, the folder in which kestrune-certificate creates the user's pair.
    static QString userFolder();

    // A regular file owned by this user that nobody else may read or write.
    static bool isPrivateFile(const QString &path);

    QString certificateFile() const { return m_certificateFile; }
    QString keyFile() const { return m_keyFile; }
    Origin origin() const { return m_origin; }

    // The user's key is stored unencrypted, protected by its permissions instead: it needs no
    // pass phrase. A key next to the executable is opened with the pass-phrase setting.
    bool needsPassPhrase() const { return m_origin == NextToExecutable; }

private:
    TlsFiles(const QString &folder, Origin origin);

    QString m_certificateFile;
    QString m_keyFile;
    Origin m_origin = NextToExecutable;
};

#endif // TLSFILES_H
