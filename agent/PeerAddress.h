// PeerAddress: numeric peer addresses without name look-ups, and the loopback test that admits a peer.
#ifndef PEERADDRESS_H
#define PEERADDRESS_H

#include <libwebsockets.h>

#include <string>

struct sockaddr;

class PeerAddress
{
public:
    // True for 127.0.0.1, ::1 and the IPv4-mapped ::ffff:127.0.0.1; false for every other address.
    static bool isAllowed(const sockaddr *address);
    // The connection's peer as numeric text ("127.0.0.1", "::1"), IPv4-mapped prefix removed.
    static std::string numeric(lws *wsi);
};

#endif // PEERADDRESS_H
