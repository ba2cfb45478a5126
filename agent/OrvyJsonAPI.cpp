// OrvyJsonAPI: JSON text <-> QJsonObject for the command protocol.
#include "OrvyJsonAPI.h"

#include <QJsonDocument>
#include <QString>

namespace {

// Text up to its first NUL byte, invalid UTF-8 read as U+FFFD, parsed as one JSON document.
QJsonDocument parse(const std::string &text)
{
    const QString decoded = QString::fromUtf8(text.c_str());
    return QJsonDocument::fromJson(decoded.toUtf8());
}

} // namespace

OrvyJsonAPI *OrvyJsonAPI::getInstance()
{
    static OrvyJsonAPI instance;
    return &instance;
}

QJsonObject OrvyJsonAPI::JsonFromString(std::string text)
{
    const QJsonDocument document = parse(text);
    if (!document.isNull() && document.isObject())
        return document.object();
    return QJsonObject();
}

bool OrvyJsonAPI::IsJsonString(std::string text)
{
    return !parse(text).isNull();
}

std::string OrvyJsonAPI::StringFromJson(QJsonObject object)
{
    const QByteArray written = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // Compact JSON escapes NUL, so this is the written text unchanged.
    return QString::fromUtf8(written.constData()).toUtf8().constData();
}
