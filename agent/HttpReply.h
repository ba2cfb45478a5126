// HttpReply: the short HTTP answers the endpoint gives instead of a WebSocket: 403 to a request that
// does not come from a page of this machine, 426 to one that asks for no upgrade.
#ifndef HTTPREPLY_H
#define HTTPREPLY_H

#include <libwebsockets.h>

class HttpReply
{
public:
    // From LWS_CALLBACK_HTTP: answers with the status and "Connection: close"; returns the value
    // the callback returns, which closes the connection once the answer is out.
    static int sendAndClose(lws *wsi, unsigned int status);
    // From LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: answers with the status instead of switching
    // protocols; returns the value the callback returns for a handshake it answered itself.
    static int refuseUpgrade(lws *wsi, unsigned int status);

private:
    static bool write(lws *wsi, unsigned int status);
};

#endif // HTTPREPLY_H
