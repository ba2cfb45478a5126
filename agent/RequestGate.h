// RequestGate: the checks every request passes before anything serves it, in one place: the Host
// header must name this machine, and a page's Origin must be on the user's allow-list when there is one.
#ifndef REQUESTGATE_H
#define REQUESTGATE_H

#include <libwebsockets.h>

class RequestGate
{
public:
    // Agent thread, while the request's headers are still held (HTTP, upgrade confirmation).
    static bool hostAllowed(lws *wsi);
    // The allow-list is looked at for every handshake, so an edit applies to the next connection.
    static bool originAllowed(lws *wsi);
};

#endif // REQUESTGATE_H
