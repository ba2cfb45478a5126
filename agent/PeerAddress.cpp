// PeerAddress: decides from the numeric address alone whether a peer is this machine.
#include "PeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

bool PeerAddress::isAllowed(const sockaddr *address)
{
    if (!address)
        return false;
    if (address->sa_family == AF_INET) {
        const auto *in4 = reinterpret_cast<const sockaddr_in *>(address);
        return ntohl(in4->sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    if (address->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            static const unsigned char loopback4[4] = { 127, 0, 0, 1 };
            // In an IPv4-mapped address the last four of the sixteen bytes are the IPv4 address.
            return std::memcmp(&in6->sin6_addr.s6_addr[12], loopback4, 4) == 0;
        }
    }
    return false;
}

std::string PeerAddress::numeric(lws *wsi)
{
    char buffer[128] = {};
    // The zeroed buffer and the one byte held back keep the text terminated; a null connection or
    // a failed call gives empty text.
    if (!wsi || !lws_get_peer_simple(wsi, buffer, sizeof(buffer) - 1))
        return std::string();
    std::string text(buffer);
    static const std::string mappedPrefix = "::ffff:";
    if (text.compare(0, mappedPrefix.size(), mappedPrefix) == 0 && text.find('.') != std::string::npos)
        text.erase(0, mappedPrefix.size());
    return text;
}
