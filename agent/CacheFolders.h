// CacheFolders: the folders that hold playlists and subtitles, private to the user.
#ifndef CACHEFOLDERS_H
#define CACHEFOLDERS_H

#include <QString>
#include <QStringList>

class CacheFolders
{
public:
    // Application data + "/Kestrune/playlist" and "/Kestrune/subfiles", created (mode 0700) when
    // missing. Any thread.
    static QString playlistFolder();
    static QString subtitleFolder();

    // Start-up, once, before any agent serves: both folders made private and emptied of the files an
    // earlier run left (sub-folders stay).
    static void prepare();

    // Removes the files; missing ones are ignored. Any thread.
    static void remove(const QStringList &paths);
};

#endif // CACHEFOLDERS_H
