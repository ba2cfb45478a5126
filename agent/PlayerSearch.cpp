// PlayerSearch: the Linux places where the catalogue looks for VLC. Each refresh costs one stat
// per place until a player is found, and starts no program (no shell, no "which").
#include "PlayerSearch.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

QStringList PlayerSearch::vlcCandidates(const QByteArray &searchPath, const QString &userDataHome,
                                        const QString &systemRoot)
{
    QStringList candidates;
    // An empty or relative entry would name a folder relative to the helper's working folder,
    // which is not where anyone installs a player.
    for (const QByteArray &folder : searchPath.split(':')) {
        if (folder.startsWith('/'))
            candidates << QFile::decodeName(folder) + QStringLiteral("/vlc");
    }
    candidates << systemRoot + QStringLiteral("/var/lib/flatpak/exports/bin/org.videolan.VLC");
    if (userDataHome.startsWith(QLatin1Char('/')))
        candidates << userDataHome + QStringLiteral("/flatpak/exports/bin/org.videolan.VLC");
    candidates << systemRoot + QStringLiteral("/snap/bin/vlc");
    return candidates;
}

QString PlayerSearch::firstExecutable(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    return QString();
}

bool PlayerSearch::isExecutableFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    if (::stat(native.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    return ::access(native.constData(), X_OK) == 0;
}
