// WebAddress: the check and clean-up of one media address before it enters a playlist.
#include "WebAddress.h"

namespace {

// Tests one UTF-16 unit for the C0 controls, DEL and the C1 controls (0x80 to 0x9F).
bool isControl(ushort code)
{
    return code < 0x20 || code == 0x7f || (code >= 0x80 && code <= 0x9f);
}

QString withoutLineBreaks(const QString &url)
{
    QString text;
    text.reserve(url.size());
    for (const QChar c : url) {
        if (c != QLatin1Char('\t') && c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            text.append(c);
    }
    int first = 0;
    int last = text.size();
    while (first < last && text.at(first) == QLatin1Char(' '))
        ++first;
    while (last > first && text.at(last - 1) == QLatin1Char(' '))
        --last;
    return text.mid(first, last - first);
}

// The host of "scheme://[userinfo@]host[:port][/...]", after the scheme's "//".
bool hasHost(const QString &text, int authorityStart)
{
    int end = authorityStart;
    while (end < text.size() && text.at(end) != QLatin1Char('/') && text.at(end) != QLatin1Char('?')
           && text.at(end) != QLatin1Char('#') && text.at(end) != QLatin1Char('\\'))
        ++end;
    QString authority = text.mid(authorityStart, end - authorityStart);
    // Without an '@', lastIndexOf gives -1, so mid(0) keeps the whole authority.
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    if (authority.startsWith(QLatin1Char('['))) {
        const int close = authority.indexOf(QLatin1Char(']'));
        // A bracketed host needs at least one character before ']': "[]" and a missing ']' both
        // fail.
        return close > 1;
    }
    const int colon = authority.indexOf(QLatin1Char(':'));
    return (colon < 0 ? authority.size() : colon) > 0;
}

} // namespace

std::string WebAddress::playlistLine(const QString &url)
{
    const QString text = withoutLineBreaks(url);
    int authorityStart = -1;
    if (text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        authorityStart = 7;
    else if (text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        authorityStart = 8;
    // Anything but an http or https address with a host yields an empty line.
    if (authorityStart < 0 || !hasHost(text, authorityStart))
        return std::string();

    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        if (!isControl(c.unicode())) {
            line.append(c);
            continue;
        }
        // Each remaining control character is percent-encoded byte by byte in UTF-8: U+0085
        // becomes "%C2%85" and U+0001 becomes "%01".
        for (const char byte : QString(c).toUtf8())
            line += QLatin1Char('%') + QString::number(uchar(byte), 16).toUpper().rightJustified(2, QLatin1Char('0'));
    }
    return line.toStdString();
}
