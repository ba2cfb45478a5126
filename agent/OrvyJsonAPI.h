// OrvyJsonAPI: converts between UTF-8 JSON text and QJsonObject; stateless.
#ifndef ORVYJSONAPI_H
#define ORVYJSONAPI_H

#include <QJsonObject>

#include <string>

class OrvyJsonAPI
{
public:
    static OrvyJsonAPI *getInstance();

    // The parsed object; an empty object when the text is not one JSON object.
    static QJsonObject JsonFromString(std::string text);
    // True when the text (up to its first NUL byte) is exactly one JSON object or array.
    static bool IsJsonString(std::string text);
    // Compact UTF-8 JSON text, members in ascending key order.
    static std::string StringFromJson(QJsonObject object);

private:
    OrvyJsonAPI() = default;
    Q_DISABLE_COPY(OrvyJsonAPI)
};

#endif // ORVYJSONAPI_H
