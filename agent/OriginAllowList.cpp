// OriginAllowList: reading the allowed page origins and matching an Origin header against them.
#include "OriginAllowList.h"

#include <QFile>
#include <QSettings>
#include <QVariant>

#include <mutex>
#include <sys/stat.h>

namespace {

// An origin or pattern split into its parts; port empty when it names none.
struct OriginParts
{
    QString scheme;
    QString host;
    QString port; // digits, "*" (patterns only) or empty
    bool valid = false;
};

OriginParts split(const QString &text)
{
    OriginParts parts;
    const int separator = text.indexOf(QLatin1String("://"));
    if (separator <= 0)
        return parts;
    parts.scheme = text.left(separator).toLower();
    QString authority = text.mid(separator + 3);
    const int bracketEnd = authority.startsWith(QLatin1Char('[')) ? authority.indexOf(QLatin1Char(']')) : -1;
    // Starting the search at the closing bracket keeps an IPv6 address's own colons out of the
    // port; without a bracket the search starts at 0.
    const int colon = authority.indexOf(QLatin1Char(':'), bracketEnd < 0 ? 0 : bracketEnd);
    if (colon >= 0) {
        parts.port = authority.mid(colon + 1);
        authority.truncate(colon);
        if (parts.port.isEmpty())
            return parts;
    }
    parts.host = authority.toLower();
    bool digits = true;
    // Starts true so that an absent port passes; isDigit alone would also accept non-ASCII digits.
    for (const QChar c : qAsConst(parts.port))
        digits = digits && c.isDigit() && c.unicode() < 0x80;
    parts.valid = !parts.host.isEmpty() && !parts.host.contains(QLatin1Char('/'))
        && (digits || parts.port == QLatin1String("*"));
    return parts;
}

// Schemes other than these four have no default, so two such origins without ports compare equal
// through two empty strings.
QString defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return QStringLiteral("80");
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return QStringLiteral("443");
    return QString();
}

bool hostMatches(const QString &pattern, const QString &host)
{
    // "*.example.org" matches "a.example.org" and "a.b.example.org" but neither "example.org" nor
    // ".example.org", which the length test refuses.
    if (pattern.startsWith(QLatin1String("*."))) {
        const QString suffix = pattern.mid(1); // ".example.org"
        return host.size() > suffix.size() && host.endsWith(suffix);
    }
    return pattern == host;
}

bool portMatches(const OriginParts &pattern, const OriginParts &origin)
{
    if (pattern.port == QLatin1String("*"))
        return true;
    const QString wanted = pattern.port.isEmpty() ? defaultPort(pattern.scheme) : pattern.port;
    const QString given = origin.port.isEmpty() ? defaultPort(origin.scheme) : origin.port;
    return wanted == given;
}

bool matches(const QString &pattern, const QString &origin)
{
    // The pattern "null" is recognised in any letter case, but only the lowercase origin "null"
    // matches it.
    if (pattern.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0)
        return origin == QLatin1String("null");
    const OriginParts allowed = split(pattern);
    const OriginParts given = split(origin);
    // "*" is a wildcard for patterns only, never a port an origin may carry.
    if (!allowed.valid || !given.valid || given.port == QLatin1String("*"))
        return false;
    return allowed.scheme == given.scheme && hostMatches(allowed.host, given.host)
        && portMatches(allowed, given);
}

// What identifies one version of a settings file; all zero while it does not exist.
struct FileVersion
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    // Seconds times 10^9 plus the nanosecond part, so two writes in the same second still differ.
    long long modified = 0; // nanoseconds
    long long changed = 0;

    bool operator==(const FileVersion &other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && modified == other.modified && changed == other.changed;
    }
};

FileVersion versionOf(const QByteArray &path)
{
    FileVersion version;
    struct stat status;
    // An empty path or a failed stat leaves every field zero, so a file that stays missing keeps
    // the cached list, and one that appears changes the version.
    if (path.isEmpty() || ::stat(path.constData(), &status) != 0)
        return version;
    version.device = status.st_dev;
    version.inode = status.st_ino;
    version.size = status.st_size;
#if defined(__APPLE__)
    version.modified = status.st_mtimespec.tv_sec * 1000000000LL + status.st_mtimespec.tv_nsec;
    version.changed = status.st_ctimespec.tv_sec * 1000000000LL + status.st_ctimespec.tv_nsec;
#else
    version.modified = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
    version.changed = status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
#endif
    return version;
}

// The last list read and the versions of the files it came from; shared by both agent threads.
struct Cache
{
    // Guards every other field; current holds it for the whole compare-and-reload.
    std::mutex mutex;
    bool filled = false;
    QByteArray userFile;   // where QSettings keeps the user's and the system-wide setting
    QByteArray systemFile;
    FileVersion user;
    FileVersion system;
    OriginAllowList list;
};

Cache &cache()
{
    static Cache instance;
    return instance;
}

QByteArray settingsFile(QSettings::Scope scope)
{
    const QSettings settings(QSettings::NativeFormat, scope, QStringLiteral("kestrune"), QStringLiteral("kestrune"));
    return QFile::encodeName(settings.fileName());
}

} // namespace

OriginAllowList OriginAllowList::current()
{
    Cache &shared = cache();
    std::lock_guard<std::mutex> lock(shared.mutex); // {
    if (!shared.filled) {
        shared.userFile = settingsFile(QSettings::UserScope);
        shared.systemFile = settingsFile(QSettings::SystemScope);
    }
    const FileVersion user = versionOf(shared.userFile);
    const FileVersion system = versionOf(shared.systemFile);
    // Settings that are not files (macOS preferences) are read every time.
    const bool files = shared.userFile.startsWith('/') && shared.systemFile.startsWith('/');
    // Reloads on the first call, when either path is not absolute, or when either file's version
    // differs from the one cached with the list.
    if (!files || !shared.filled || !(user == shared.user) || !(system == shared.system)) {
        shared.list = fromSettings();
        shared.user = user;
        shared.system = system;
        shared.filled = true;
    }
    return shared.list;
} // }

OriginAllowList OriginAllowList::fromSettings()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("kestrune"),
                       QStringLiteral("kestrune"));
    // An INI value with commas reads as a list; either way it is one list of patterns.
    const QVariant value = settings.value(QStringLiteral("security/allowedOrigins"));
    return fromText(value.type() == QVariant::StringList ? value.toStringList().join(QLatin1Char(','))
                                                         : value.toString());
}

OriginAllowList OriginAllowList::fromText(const QString &patterns)
{
    OriginAllowList list;
    for (const QString &pattern : patterns.split(QLatin1Char(','))) {
        QString trimmed = pattern.trimmed();
        if (trimmed.endsWith(QLatin1Char('/'))) // an origin has no path; tolerate "https://site/"
            trimmed.chop(1);
        if (!trimmed.isEmpty())
            list.m_patterns.append(trimmed);
    }
    return list;
}

bool OriginAllowList::allows(bool present, const QString &origin) const
{
    // A present but empty Origin fails every pattern, since split finds no "://" in it and "null"
    // needs the exact text.
    if (m_patterns.isEmpty() || !present)
        return true;
    for (const QString &pattern : m_patterns) {
        if (matches(pattern, origin))
            return true;
    }
    return false;
}
