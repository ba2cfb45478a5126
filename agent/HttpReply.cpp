// HttpReply: writing a complete small HTTP/1.1 response with libwebsockets' header helpers.
#include "HttpReply.h"

#include <cstring>

namespace {

const char *bodyFor(unsigned int status)
{
    if (status == 426)
        return "This port serves WebSocket connections only.\n";
    return "Forbidden.\n";
}

const char *reasonFor(unsigned int status)
{
    return status == 426 ? "Upgrade Required" : "Forbidden";
}

} // namespace

bool HttpReply::write(lws *wsi, unsigned int status)
{
    const char *body = bodyFor(status);
    const size_t bodyLength = std::strlen(body);
    unsigned char buffer[LWS_PRE + 512];
    unsigned char *start = buffer + LWS_PRE;
    unsigned char *p = start;
    unsigned char *end = buffer + sizeof(buffer) - 1;
    static const char close[] = "close";
    static const char websocket[] = "websocket";
    static const char plain[] = "text/plain; charset=utf-8";
    // The status line is written here: while an upgrade is being confirmed the library has not
    // recorded the request's version yet and would answer "HTTP/1.0", which WebSocket clients reject
    // before they read the status. Only HTTP/1.1 is served (no HTTP/2), so the line is always this.
    const int line = lws_snprintf(reinterpret_cast<char *>(p), size_t(end - p), "HTTP/1.1 %u %s\r\n", status,
                                  reasonFor(status));
    if (line <= 0 || line >= end - p)
        return false;
    p += line;
    if (lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE,
                                        reinterpret_cast<const unsigned char *>(plain), int(sizeof(plain) - 1), &p, end)
        || lws_add_http_header_content_length(wsi, bodyLength, &p, end)
        || lws_add_http_header_by_token(wsi, WSI_TOKEN_CONNECTION,
                                        reinterpret_cast<const unsigned char *>(close), int(sizeof(close) - 1), &p, end))
        return false;
    if (status == 426
        && lws_add_http_header_by_token(wsi, WSI_TOKEN_UPGRADE,
                                        reinterpret_cast<const unsigned char *>(websocket),
                                        int(sizeof(websocket) - 1), &p, end))
        return false;
    if (lws_finalize_http_header(wsi, &p, end))
        return false;
    if (size_t(end - p) < bodyLength)
        return false;
    std::memcpy(p, body, bodyLength);
    p += bodyLength;
    // Headers and body in one write: the answer leaves in one piece, before the connection closes.
    return lws_write(wsi, start, size_t(p - start), LWS_WRITE_HTTP_HEADERS) >= 0;
}

int HttpReply::sendAndClose(lws *wsi, unsigned int status)
{
    write(wsi, status);
    return -1;
}

int HttpReply::refuseUpgrade(lws *wsi, unsigned int status)
{
    return write(wsi, status) ? 1 : -1;
}
