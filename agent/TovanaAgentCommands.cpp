// TovanaAgent, command area: joins received text into JSON documents per connection and
// dispatches the commands of the protocol (Getinfo here, Play in its own file).
#include "TovanaAgent.h"
#include "GetinfoReply.h"
#include "OrvyJsonAPI.h"

#include <QDebug>
#include <QJsonObject>
#include <QJsonValue>

// Agent thread, from the receive callback of the main subprotocol.
void TovanaAgent::receive(lws *wsi, const char *data, size_t len)
{
    std::string document;
    switch (m_assembly.append(wsi, data, len, &document)) {
    case MessageAssembly::Document:
        onMessage(wsi, document);
        break;
    case MessageAssembly::Overflow:
        // Closed from the service loop, not from inside this callback, which still uses wsi.
        // libwebsockets 4.1 treats an expired timeout as a dead socket and drops it without a
        // close frame, except for the keep-alive reason: with that one it sends the 1009 set here
        // and waits for the peer's close, reading (and so discarding) what is still in flight.
        qDebug() << "pending text too large, closing the connection";
        lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
        lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_KEEPALIVE_IDLE, LWS_TO_KILL_ASYNC);
        break;
    case MessageAssembly::Pending:
        break;
    }
}

// Agent thread, when a connection goes away.
void TovanaAgent::connectionClosed(lws *wsi)
{
    m_assembly.drop(wsi);
}

// Agent thread: one complete JSON document from one connection; always ends in exactly one reply.
void TovanaAgent::onMessage(lws *wsi, std::string message)
{
    qDebug() << "On Message : " << message.c_str() << "\n";
    const QJsonObject request = OrvyJsonAPI::JsonFromString(message);
    if (!request.contains(QLatin1String("action"))) {
        sendUnsupport(wsi);
        return;
    }
    // A member of another JSON type reads as empty text, so it never names a command.
    const QString action = request.value(QLatin1String("action")).toString();
    const std::string application = request.value(QLatin1String("application")).toString().toStdString();
    if (action == QLatin1String("Getinfo"))
        onGetinfo(wsi, request);
    else if (action == QLatin1String("Play") && request.contains(QLatin1String("params")))
        onPlay(wsi, request, application);
    else
        sendUnsupport(wsi);
}

void TovanaAgent::sendUnsupport(lws *wsi)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("return"), -5);
    reply.insert(QStringLiteral("Text"), QStringLiteral("Unsupport"));
    sendMessage(wsi, OrvyJsonAPI::StringFromJson(reply));
}

void TovanaAgent::onGetinfo(lws *wsi, const QJsonObject &request)
{
    updatePath();
    const bool vlcInstalled = getPlayerExist("vlc");
    const bool elmediaInstalled = getPlayerExist("elmedia");
    sendMessage(wsi, GetinfoReply::text(vlcInstalled, elmediaInstalled, request));
}
