// RequestGate: reading the Host and Origin headers and judging them.
#include "RequestGate.h"
#include "LoopbackHost.h"
#include "OriginAllowList.h"

#include <string>

namespace {

// The text of a request header; false when the request has none.
bool headerText(lws *wsi, lws_token_indexes token, std::string *text)
{
    const int length = lws_hdr_total_length(wsi, token);
    if (length <= 0)
        return false;
    std::string buffer(size_t(length) + 1, '\0');
    const int copied = lws_hdr_copy(wsi, &buffer[0], length + 1, token);
    if (copied < 0)
        return false;
    buffer.resize(size_t(copied));
    *text = buffer;
    return true;
}

} // namespace

bool RequestGate::hostAllowed(lws *wsi)
{
    std::string host;
    return headerText(wsi, WSI_TOKEN_HOST, &host) && LoopbackHost::isAllowed(host);
}

bool RequestGate::originAllowed(lws *wsi)
{
    const OriginAllowList allowList = OriginAllowList::current();
    if (allowList.isEmpty())
        return true;
    std::string origin;
    const bool present = headerText(wsi, WSI_TOKEN_ORIGIN, &origin);
    return allowList.allows(present, QString::fromUtf8(origin.c_str()));
}
