// ProtocolNameAlias: lets clients that name the command subprotocol "42689.2" reach it, although
// the header tokenizer of libwebsockets 4.1 reads that name as a number and refuses the handshake.
#ifndef PROTOCOLNAMEALIAS_H
#define PROTOCOLNAMEALIAS_H

#include <libwebsockets.h>

// The workaround is verified against the 4.1 series only; elsewhere it compiles to nothing and the
// library's own handling stands.
#if defined(LWS_LIBRARY_VERSION_MAJOR) && LWS_LIBRARY_VERSION_MAJOR == 4 && LWS_LIBRARY_VERSION_MINOR == 1
#define KESTRUNE_PROTOCOL_NAME_ALIAS 1
#else
#define KESTRUNE_PROTOCOL_NAME_ALIAS 0
#endif

class ProtocolNameAlias
{
public:
    static const char *name();  // "42689.2", as clients name it and as it is echoed to them
    static const char *alias(); // same length, read as a name by the tokenizer; never seen by clients
    static bool enabled();      // false when this library version needs no alias

    // Records where libwebsockets keeps request headers; process-wide, once, before the first
    // context is created. Main thread.
    static void install();

    // LWS_CALLBACK_HTTP_CONFIRM_UPGRADE, agent thread: when "42689.2" is the first name in the
    // client's list that this server knows, rewrites it in the stored request to the alias.
    // False means the connection must be dropped: the client named the alias itself, or the
    // rewrite could not be made and confirmed.
    static bool confirmUpgrade(lws *wsi);

    // LWS_CALLBACK_ADD_HEADERS, agent thread: on a connection that was given the alias entry,
    // turns the echoed alias in the response back into "42689.2". False: drop the connection
    // rather than send a name the client never asked for.
    static bool restoreEchoedName(lws *wsi, const lws_process_html_args *args);
};

#endif // PROTOCOLNAMEALIAS_H
