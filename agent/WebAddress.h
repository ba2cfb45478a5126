// WebAddress: turns a page-given media address into one playlist line, or refuses it. Only web
// media is played: a line that is not an absolute http(s) URL could be a player directive (VLC obeys
// "#EXTVLCOPT:" lines) or name a local file.
#ifndef WEBADDRESS_H
#define WEBADDRESS_H

#include <QString>

#include <string>

class WebAddress
{
public:
    // The playlist line for url, without its line end; empty when url is not playable. Tab, CR and
    // LF are dropped (as URL parsers do) and surrounding ASCII spaces trimmed; what is left must be
    // an absolute http:// or https:// URL (scheme in any case) with a non-empty host. Other control
    // characters are percent-encoded, so the line can never break into two.
    static std::string playlistLine(const QString &url);
};

#endif // WEBADDRESS_H
