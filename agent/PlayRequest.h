// PlayRequest: what a Play request asks for, read from its JSON object, and the playlist text and
// player arguments made from it. Plain logic: no socket, file or process is touched here.
#ifndef PLAYREQUEST_H
#define PLAYREQUEST_H

#include <string>
#include <vector>

class QJsonObject;

// Result codes of Play, as the page sees them in "return".
enum PlayResult {
    PlayStarted = 0,
    PlayNotInstalled = -1,
    PlayNoUrl = -2,
    PlayPlaylistFailed = -3,
    PlayNoFiles = -4,
    PlayLaunchFailed = -6,
};

class PlayRequest
{
public:
    // One playlist item: a playable entry of "files".
    struct Item
    {
        std::string line;            // the cleaned URL (see WebAddress)
        bool subtitleNamed = false;  // the entry has "sub-file" (VLC only)
        std::string subtitleAddress; // its text; empty when empty or not a string
    };

    // Reads "params" of a request for the given player; "arguments" and "sub-file" count for VLC only.
    static PlayRequest read(const QJsonObject &request, bool vlc);

    // PlayStarted when there is something to play, else PlayNoFiles or PlayNoUrl.
    int code() const { return m_code; }
    const std::vector<Item> &items() const { return m_items; }
    bool videoOnTop() const { return m_videoOnTop; }
    bool fullscreen() const { return m_fullscreen; }
    // Some entry named a subtitle: the reply then reports whether all of them arrived.
    bool subtitleNamed() const { return m_subtitleNamed; }
    // A subtitle was named on an entry that is not played, so it can never be shown.
    bool subtitleOnSkippedEntry() const { return m_subtitleOnSkippedEntry; }

    // "#EXTM3U", then per item its subtitle option line (when subtitlePaths holds a path at the
    // item's index) and its URL line; every line ends with a line feed.
    std::string playlistText(const std::vector<std::string> &subtitlePaths) const;
    // The player's arguments: the playlist path, then for VLC the window options.
    std::vector<std::string> arguments(const std::string &playlistPath) const;

private:
    void readWindowOptions(const QJsonObject &params);
    void readFiles(const QJsonObject &params);

    bool m_vlc = false;
    int m_code = PlayNoFiles;
    std::vector<Item> m_items;
    bool m_videoOnTop = true;
    bool m_fullscreen = false;
    bool m_subtitleNamed = false;
    bool m_subtitleOnSkippedEntry = false;
};

#endif // PLAYREQUEST_H
