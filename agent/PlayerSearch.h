// PlayerSearch: where VLC installed the Linux way lies: on the search path, in the Flatpak
// exports (system-wide, then the user's own), in the Snap folder.
#ifndef PLAYERSEARCH_H
#define PLAYERSEARCH_H

#include <QByteArray>
#include <QString>
#include <QStringList>

class PlayerSearch
{
public:
    // The places tried for VLC, in order: "vlc" in each absolute folder of searchPath (a PATH
    // value), then the Flatpak exports and the Snap launcher. systemRoot prefixes the fixed
    // system folders (empty for the real ones); userDataHome is the user's XDG data folder.
    static QStringList vlcCandidates(const QByteArray &searchPath, const QString &userDataHome,
                                     const QString &systemRoot = QString());

    // The first candidate that is an executable regular file; empty when none is.
    static QString firstExecutable(const QStringList &candidates);

    // An executable regular file (a symbolic link counts by what it points to).
    static bool isExecutableFile(const QString &path);
};

#endif // PLAYERSEARCH_H
