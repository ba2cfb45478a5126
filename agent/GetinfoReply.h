// GetinfoReply: the Getinfo reply, as an object and as the text sent to the page.
#ifndef GETINFOREPLY_H
#define GETINFOREPLY_H

#include <QJsonObject>

#include <string>

class GetinfoReply
{
public:
    // The whole reply object for the installed players, echoing the request's "id" when it has one.
    static QJsonObject object(bool vlcInstalled, bool elmediaInstalled, const QJsonObject &request);
    // The same reply as compact JSON text, byte for byte what serialising object() gives. Only
    // "applications" and "id" vary, so the rest is serialised once per set of installed players and
    // the id's own text is set in where the ascending key order puts it. Any thread.
    static std::string text(bool vlcInstalled, bool elmediaInstalled, const QJsonObject &request);
};

#endif // GETINFOREPLY_H
