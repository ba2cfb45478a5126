// GetinfoReply: builds the Getinfo reply; the fixed part is serialised once, since serialising
// the whole object costs more than all the rest of a Getinfo.
#include "GetinfoReply.h"
#include "OrvyJsonAPI.h"

#include <QJsonArray>

#include <array>

namespace {

const char Version[] = "1.1.0.18025";
const char IdKey[] = "id";

// The players this helper supports, whatever is installed.
QJsonArray buildSupportedPlayers()
{
    QJsonObject vlc;
    vlc.insert(QStringLiteral("player"), QStringLiteral("vlc"));
    vlc.insert(QStringLiteral("display_name"), QStringLiteral("VLC"));
    vlc.insert(QStringLiteral("arguments"),
               QJsonArray{QStringLiteral("fullscreen"), QStringLiteral("video-on-top"), QStringLiteral("sub-file")});
    QJsonObject elmedia;
    elmedia.insert(QStringLiteral("player"), QStringLiteral("elmedia"));
    elmedia.insert(QStringLiteral("display_name"), QStringLiteral("Elmedia Player"));
    return QJsonArray{vlc, elmedia};
}

// The reply text without "id", cut where "id" belongs: after "applications", before "support".
struct TextParts
{
    std::string head;
    std::string tail;
};

TextParts splitAtSupport(const std::string &whole)
{
    // "applications" holds only player keys, so the first ',"support":' is the member itself.
    const size_t at = whole.find(",\"support\":");
    return TextParts{whole.substr(0, at), whole.substr(at)};
}

// Built once, then shared read-only by both agent threads; indexed by the installed players.
const TextParts &textParts(bool vlcInstalled, bool elmediaInstalled)
{
    static const std::array<TextParts, 4> parts = [] {
        std::array<TextParts, 4> built;
        for (int index = 0; index < 4; ++index) {
            const QJsonObject reply = GetinfoReply::object(index & 1, index & 2, QJsonObject());
            built[index] = splitAtSupport(OrvyJsonAPI::StringFromJson(reply));
        }
        return built;
    }();
    return parts[(vlcInstalled ? 1 : 0) | (elmediaInstalled ? 2 : 0)];
}

// The compact JSON text of one value, as it appears inside any serialised object.
std::string valueText(const QJsonValue &value)
{
    const std::string wrapped = OrvyJsonAPI::StringFromJson(QJsonObject{{QLatin1String(IdKey), value}});
    const size_t prefix = sizeof("{\"id\":") - 1;
    return wrapped.substr(prefix, wrapped.size() - prefix - 1);
}

} // namespace

QJsonObject GetinfoReply::object(bool vlcInstalled, bool elmediaInstalled, const QJsonObject &request)
{
    static const QJsonArray supportedPlayers = buildSupportedPlayers();
    QJsonArray applications;
    if (vlcInstalled)
        applications.append(QStringLiteral("vlc"));
    if (elmediaInstalled)
        applications.append(QStringLiteral("elmedia"));

    QJsonObject reply;
    reply.insert(QStringLiteral("action"), QStringLiteral("Getinfo"));
    if (request.contains(QLatin1String(IdKey)))
        reply.insert(QLatin1String(IdKey), request.value(QLatin1String(IdKey)));
    reply.insert(QStringLiteral("version"), QLatin1String(Version));
    reply.insert(QStringLiteral("applications"), applications);
    reply.insert(QStringLiteral("support"), supportedPlayers);
    return reply;
}

std::string GetinfoReply::text(bool vlcInstalled, bool elmediaInstalled, const QJsonObject &request)
{
    const TextParts &parts = textParts(vlcInstalled, elmediaInstalled);
    if (!request.contains(QLatin1String(IdKey)))
        return parts.head + parts.tail;
    return parts.head + ",\"id\":" + valueText(request.value(QLatin1String(IdKey))) + parts.tail;
}
