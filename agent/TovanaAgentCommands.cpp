// TovanaAgent, command area: hands received text to the connection's session and dispatches the
// commands of the protocol in arrival order (Getinfo here, Play in its own file).
#include "TovanaAgent.h"
#include "ConnectionSession.h"
#include "GetinfoReply.h"
#include "LogText.h"
#include "OrvyJsonAPI.h"

#include <QDebug>
#include <QJsonObject>
#include <QJsonValue>

// Agent thread, from the receive callback of the main subprotocol.
void TovanaAgent::receive(lws *wsi, const char *data, size_t len)
{
    ConnectionSession *session = ConnectionSession::in(lws_wsi_user(wsi));
    if (!session || session->closing())
        return;
    const bool messageEnds = lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
    if (!session->receive(data, len, messageEnds)) {
        // Closed from the service loop, not from inside this callback, which still uses wsi.
        // libwebsockets 4.1 treats an expired timeout as a dead socket and drops it without a
        // close frame, except for the keep-alive reason: with that one it sends the 1009 set here
        // and waits for the peer's close, reading (and so discarding) what is still in flight.
        qDebug() << "pending text too large, closing the connection";
        session->markClosing();
        lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
        lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_KEEPALIVE_IDLE, LWS_TO_KILL_ASYNC);
        return;
    }
    serveWork(wsi);
}

// Agent thread: handles the connection's waiting requests in order, one reply each, until a Play
// waits for its downloads or the page stops reading its replies.
void TovanaAgent::serveWork(lws *wsi)
{
    ConnectionSession *session = ConnectionSession::in(lws_wsi_user(wsi));
    while (session && !session->closing() && !session->busy() && session->hasWork()) {
        if (session->queuedReplyBytes() > ConnectionSession::MaxReplyBacklog) {
            session->setReceivePaused(true);
            lws_rx_flow_control(wsi, 0);
            return;
        }
        MessageAssembly::Outcome work = session->takeWork();
        if (work.kind == MessageAssembly::Outcome::Unsupported)
            sendUnsupport(wsi);
        else
            onMessage(wsi, std::move(work.text));
    }
}

// Agent thread: one complete JSON document from one connection; always ends in exactly one reply.
void TovanaAgent::onMessage(lws *wsi, std::string message)
{
    qDebug() << "On Message : " << LogText::clipped(message).c_str() << "\n";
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
