// OriginAllowList: the optional list of page origins allowed to open connections, from the user's
// settings (group "security", key "allowedOrigins"). Without the setting every origin is served.
#ifndef ORIGINALLOWLIST_H
#define ORIGINALLOWLIST_H

#include <QString>
#include <QStringList>

class OriginAllowList
{
public:
    // Reads the setting now (QSettings, native format, user scope with the system-wide fallback,
    // organisation and application "kestrune"), so an edit applies to the next connection.
    static OriginAllowList fromSettings();
    // The same list, read again only when one of the settings files has changed since the last
    // call (a handshake should not pay for parsing an unchanged file). Any thread.
    static OriginAllowList current();
    // Patterns "scheme://host[:port]" separated by commas; "*." before a host allows its subdomains,
    // port "*" any port, no port the scheme's default; "null" allows the opaque origin.
    static OriginAllowList fromText(const QString &patterns);

    // True when the list is empty, when the request has no Origin header (a local program, not a
    // browser page), or when the origin matches a pattern.
    bool allows(bool present, const QString &origin) const;
    bool isEmpty() const { return m_patterns.isEmpty(); }

private:
    QStringList m_patterns;
};

#endif // ORIGINALLOWLIST_H
