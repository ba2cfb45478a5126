// BenchClient: drives libwebsockets' client side synchronously for the benchmark.
#include "BenchClient.h"

#include <chrono>
#include <cstring>

namespace {
const auto TimeLimit = std::chrono::seconds(10);   // any single step; a stuck step fails the run
}

BenchClient::BenchClient()
{
    // Zeroing both entries leaves the second one as the all-null terminator that the protocol list
    // needs.
    std::memset(m_protocols, 0, sizeof(m_protocols));
    m_protocols[0].name = "bench";
    m_protocols[0].callback = callback;
    // Messages longer than this reach handle in several receive callbacks, which are joined in
    // m_incoming.
    m_protocols[0].rx_buffer_size = 40960;

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    // A client-only context: it opens no listening socket.
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = m_protocols;
    // -1 leaves the process's group and user unchanged.
    info.gid = -1;
    info.uid = -1;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    // callback finds this object again through lws_context_user.
    info.user = this;
    lws_set_log_level(LLL_ERR, nullptr);
    // May be null; isValid reports that, and open then fails to connect.
    m_context = lws_create_context(&info);
}

BenchClient::~BenchClient()
{
    if (m_context)
        lws_context_destroy(m_context);
}

bool BenchClient::open(int port, bool tls)
{
    // Only one connection at a time: any open one is closed with a handshake first.
    close();
    lws_client_connect_info info;
    std::memset(&info, 0, sizeof(info));
    info.context = m_context;
    info.address = "127.0.0.1";
    info.port = port;
    info.path = "/";
    info.host = "127.0.0.1";
    info.origin = "127.0.0.1";
    // The WebSocket upgrade is an HTTP/1.1 request, so TLS negotiation offers only that protocol.
    info.alpn = "http/1.1";
    if (tls)
        info.ssl_connection = LCCSCF_USE_SSL | LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK
                            | LCCSCF_ALLOW_EXPIRED;
    // libwebsockets stores the connection's handle here; handle clears it when the connection goes
    // away.
    info.pwsi = &m_wsi;
    // Set before connecting because handle moves the state to Open or Failed from within
    // lws_service.
    m_state = State::Connecting;
    if (!lws_client_connect_via_info(&info)) {
        m_state = State::Failed;
        return false;
    }
    // Waits until handle leaves Connecting; only Open counts as success, and a timeout gives
    // false.
    return serviceUntil([this] { return m_state != State::Connecting; }) && m_state == State::Open;
}

bool BenchClient::exchange(const std::string &text, std::string *reply)
{
    if (m_state != State::Open || !m_wsi)
        return false;
    // lws_write needs LWS_PRE writable bytes in front of the payload.
    m_outgoing.assign(LWS_PRE, '\0');
    m_outgoing += text;
    m_sendPending = true;
    m_incoming.clear();
    m_replyComplete = false;
    // The text is written later, in the writable callback, when the socket can take it.
    lws_callback_on_writable(m_wsi);
    // Ends on a whole reply, or early when the connection closes or fails; a timeout or failure
    // gives false.
    if (!serviceUntil([this] { return m_replyComplete || m_state != State::Open; }) || !m_replyComplete)
        return false;
    // The reply is handed over by swap, not copied.
    reply->swap(m_incoming);
    return true;
}

void BenchClient::close()
{
    // A connection that never opened or has already failed is only reset to Idle.
    if (m_wsi && m_state == State::Open) {
        m_state = State::Closing;
        // The close itself is done by the writable callback, which sees Closing and returns -1.
        lws_callback_on_writable(m_wsi);
        // The wait ends when the closed or destroy callback clears m_wsi; a timeout is ignored.
        serviceUntil([this] { return m_wsi == nullptr; });
    }
    m_state = State::Idle;
}

bool BenchClient::serviceUntil(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + TimeLimit;
    while (!done()) {
        // A zero timeout makes lws_service poll without blocking; a negative result ends the wait
        // with false.
        if (std::chrono::steady_clock::now() > deadline || lws_service(m_context, 0) < 0)
            return false;
    }
    return true;
}

int BenchClient::callback(lws *wsi, lws_callback_reasons reason, void *, void *in, size_t len)
{
    // Null before the constructor has stored this pointer in the context.
    auto *client = static_cast<BenchClient *>(lws_context_user(lws_get_context(wsi)));
    return client ? client->handle(wsi, reason, in, len) : 0;
}

int BenchClient::handle(lws *wsi, lws_callback_reasons reason, void *in, size_t len)
{
    switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        m_state = State::Open;
        return 0;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        m_state = State::Failed;
        m_wsi = nullptr;
        return 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        if (m_state == State::Closing) {
            lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
            // Returning -1 makes libwebsockets close the connection, sending the normal close
            // status set just above.
            return -1;
        }
        if (m_sendPending) {
            // Cleared before writing so each exchange sends its message exactly once.
            m_sendPending = false;
            const size_t size = m_outgoing.size() - LWS_PRE;
            auto *payload = reinterpret_cast<unsigned char *>(&m_outgoing[LWS_PRE]);
            // A short write counts as failure and closes the connection.
            if (lws_write(wsi, payload, size, LWS_WRITE_TEXT) < int(size))
                return -1;
        }
        return 0;
    case LWS_CALLBACK_CLIENT_RECEIVE:
        m_incoming.append(static_cast<const char *>(in), len);
        // A message is complete only on the final fragment with no payload of that frame still to
        // come.
        if (lws_is_final_fragment(wsi) && !lws_remaining_packet_payload(wsi))
            m_replyComplete = true;
        return 0;
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_WSI_DESTROY:
        // Callbacks for other connections are ignored; a close asked for by close() stays Closing,
        // any other close becomes Failed and ends a pending exchange.
        if (wsi == m_wsi) {
            m_wsi = nullptr;
            if (m_state != State::Closing)
                m_state = State::Failed;
        }
        return 0;
    default:
        return 0;
    }
}
