// CacheFolders: creating, securing and emptying the cache folders.
#include "CacheFolders.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace {

// Every cache folder lies under this base, built from the per-application writable data location.
QString root()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Kestrune");
}

// Creates the folder and its missing parents; the folder and its "Kestrune" parent are owner-only.
QString privateFolder(const QString &name)
{
    const QString path = root() + QLatin1Char('/') + name;
    // chmod runs on every call, not just after mkpath, so a folder that an earlier run left with a
    // wider mode is made owner-only again.
    if (!QDir(path).exists())
        QDir().mkpath(path);
    ::chmod(QFile::encodeName(root()).constData(), 0700);
    ::chmod(QFile::encodeName(path).constData(), 0700);
    return path;
}

void empty(const QString &path)
{
    QDir folder(path);
    // Only files directly in the folder are listed. Sub-folders and what they hold stay, and
    // without QDir::Hidden the files whose names start with a dot are not listed either.
    const QStringList files = folder.entryList(QStringList() << QStringLiteral("*"), QDir::Files);
    for (const QString &name : files)
        folder.remove(name);
}

} // namespace

QString CacheFolders::playlistFolder()
{
    return privateFolder(QStringLiteral("playlist"));
}

QString CacheFolders::subtitleFolder()
{
    return privateFolder(QStringLiteral("subfiles"));
}

void CacheFolders::prepare()
{
    // Each getter creates and chmods its folder before it is emptied, so both folders exist and
    // are owner-only afterwards.
    empty(playlistFolder());
    empty(subtitleFolder());
}

void CacheFolders::remove(const QStringList &paths)
{
    // QFile::remove reports false for a missing file, and that result is ignored here.
    for (const QString &path : paths)
        QFile::remove(path);
}
