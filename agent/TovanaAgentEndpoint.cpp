// TovanaAgent, endpoint area: the libwebsockets context of one port, its service loop, the checks
// made before any request is served, the callbacks of the three subprotocols and the replies.
#include "TovanaAgent.h"
#include "CacheFolders.h"
#include "ConnectionSession.h"
#include "DownloadWorker.h"
#include "HttpReply.h"
#include "LogText.h"
#include "PeerAddress.h"
#include "ProtocolNameAlias.h"
#include "RequestGate.h"

#include <QCoreApplication>
#include <QDebug>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstring>
#include <strings.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// TLS 1.2 with forward secrecy and authenticated encryption only; TLS 1.3 as the library offers it.
const char *const kCipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

const size_t kMainReceiveBuffer = 40960;
const int kLogLevels = LLL_ERR | LLL_WARN | LLL_NOTICE;
// A connection must have sent its complete request headers by then, or it gives its slot back.
const lws_usec_t kHeaderDeadline = 5 * LWS_USEC_PER_SEC;

TovanaAgent::LogHook g_logHook = nullptr;
thread_local std::string t_firstError; // the library's first error line on this thread since cleared

// libwebsockets' log lines go to the application's hook; errors are also kept for the start-up report.
// The first error of an attempt names the cause ("ERROR on binding ... port 8142", "problem getting
// cert ..."); the ones after it only say that the set-up failed.
void relayLog(int level, const char *line)
{
    if ((level & LLL_ERR) && t_firstError.empty())
        t_firstError = line ? line : "";
    if (g_logHook)
        g_logHook(level, line);
}

// The agent behind a connection: the user pointer of its protocol entry, else the context's.
TovanaAgent *agentOf(lws *wsi)
{
    if (!wsi)
        return nullptr;
    const lws_protocols *protocol = lws_get_protocol(wsi);
    if (protocol && protocol->user)
        return static_cast<TovanaAgent *>(protocol->user);
    return static_cast<TovanaAgent *>(lws_context_user(lws_get_context(wsi)));
}

// Ends the Qt event loop from an agent thread: the request is queued to the main thread.
void exitEventLoop()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (application)
        QMetaObject::invokeMethod(application, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

} // namespace

void TovanaAgent::initializeProcess(LogHook hook)
{
    static bool initialized = false;
    g_logHook = hook;
    lws_set_log_level(kLogLevels, relayLog);
    if (initialized)
        return;
    initialized = true;
#if defined(__GLIBC__)
    // Large request texts get mappings of their own, returned to the system as soon as their
    // connection is done; a fixed threshold keeps glibc from moving them into its heap later.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    ProtocolNameAlias::install();
    curl_global_init(CURL_GLOBAL_ALL);
    CacheFolders::prepare();
}

TovanaAgent::TovanaAgent(unsigned short port, const std::string &certFile, const std::string &keyFile,
                         const std::string &keyPassPhrase)
    : m_bStop(false)
    , m_bInLoop(false)
    , m_nPort(port)
    , m_pContext(nullptr)
    , m_fileCert(certFile)
    , m_filePrivateKey(keyFile)
    , m_keyPassPhrase(keyPassPhrase)
    , m_callback(nullptr)
    , m_playerPid(0)
    , m_playerStartTime(0)
{
    std::memset(m_protocols, 0, sizeof(m_protocols));
    std::memset(&m_contextInfo, 0, sizeof(m_contextInfo));
    updatePath();
}

TovanaAgent::~TovanaAgent()
{
    term();
}

void TovanaAgent::setCallback(LaunchCallback callback)
{
    m_callback = callback;
}

QString TovanaAgent::initError() const
{
    return m_initError;
}

bool TovanaAgent::init()
{
    if (m_pContext)
        return false;
    initializeProcess(g_logHook);

    std::memset(m_protocols, 0, sizeof(m_protocols));
    m_protocols[0].name = ProtocolNameAlias::name();
    m_protocols[0].callback = tovana_service_callback;
    m_protocols[0].per_session_data_size = ConnectionSession::slotSize();
    m_protocols[0].rx_buffer_size = kMainReceiveBuffer;
    m_protocols[0].user = this;
    m_protocols[1].name = "mutex";
    m_protocols[1].callback = mutex_service_callback;
    m_protocols[1].user = this;
    m_protocols[2].name = "orvy-liveview";
    m_protocols[2].callback = liveview_service_callback;
    m_protocols[2].user = this;
    if (ProtocolNameAlias::enabled()) {
        // Hidden entry: carries clients that named "42689.2", which the library cannot read.
        m_protocols[3] = m_protocols[0];
        m_protocols[3].name = ProtocolNameAlias::alias();
    }

    const bool tls = !m_fileCert.empty();
    std::memset(&m_contextInfo, 0, sizeof(m_contextInfo));
    m_contextInfo.port = static_cast<int>(m_nPort);
    m_contextInfo.iface = nullptr;
    m_contextInfo.protocols = m_protocols;
    m_contextInfo.extensions = nullptr;
    m_contextInfo.ssl_cert_filepath = tls ? m_fileCert.c_str() : nullptr;
    m_contextInfo.ssl_private_key_filepath = m_filePrivateKey.empty() ? nullptr : m_filePrivateKey.c_str();
    // With a key but no pass phrase, an empty one (not none): OpenSSL would otherwise prompt on the terminal.
    m_contextInfo.ssl_private_key_password = m_contextInfo.ssl_private_key_filepath ? m_keyPassPhrase.c_str() : nullptr;
    m_contextInfo.ssl_ca_filepath = nullptr;
    m_contextInfo.ssl_cipher_list = kCipherList;
    m_contextInfo.ssl_options_set = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
    m_contextInfo.gid = -1;
    m_contextInfo.uid = -1;
    // Plain clients are served on the TLS port too; text frames must be valid UTF-8.
    m_contextInfo.options = LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT | LWS_SERVER_OPTION_VALIDATE_UTF8
                          | LWS_SERVER_OPTION_ALLOW_HTTP_ON_HTTPS_LISTENER;
    m_contextInfo.user = this;
    // No fixed number of header slots: a connection still sending its request headers holds one
    // for up to the header deadline, so with a pool of 16 a hundred such connections, reopened as
    // they are dropped, kept every page waiting about 5 s. 0 lets every connection the descriptor
    // limit admits have one; the slot memory is taken only while in use.
    m_contextInfo.max_http_header_pool = 0;
    m_contextInfo.timeout_secs = 30;
    // Received pieces may be as large as the main subprotocol's receive buffer.
    m_contextInfo.pt_serv_buf_size = kMainReceiveBuffer + LWS_PRE;
    // HTTP/2 would bypass the upgrade path that the WebSocket connections take.
    m_contextInfo.alpn = "http/1.1";

    qDebug() << "m_filePrivateKey:" << m_filePrivateKey.c_str();
    qDebug() << "m_fileCert:" << m_fileCert.c_str();
    qDebug() << "ssl_private_key_filepath:"
             << (m_contextInfo.ssl_private_key_filepath ? m_contextInfo.ssl_private_key_filepath : "");
    qDebug() << "ssl_cert_filepath:" << (m_contextInfo.ssl_cert_filepath ? m_contextInfo.ssl_cert_filepath : "");

    // The listening vhost is created on its own: when it fails (port taken, TLS files unusable),
    // the context can still be destroyed completely, which a failed lws_create_context does not do.
    t_firstError.clear();
    m_contextInfo.options |= LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    m_pContext = lws_create_context(&m_contextInfo);
    if (m_pContext && !lws_create_vhost(m_pContext, &m_contextInfo)) {
        lws_context_destroy(m_pContext);
        m_pContext = nullptr;
    }
    m_initError = m_pContext ? QString() : QString::fromUtf8(t_firstError.c_str()).trimmed();
    if (!m_pContext && m_initError.isEmpty())
        m_initError = QStringLiteral("the listener could not be created");
    return m_pContext != nullptr;
}

// Runs on the agent thread. lws_service waits for events inside the library;
// terminate() wakes it with lws_cancel_service, so a stop takes effect at once.
void TovanaAgent::process()
{
    m_bInLoop.store(true, std::memory_order_relaxed);
    while (!m_bStop && m_pContext) {
        if (lws_service(m_pContext, 0) < 0)
            break;
    }
    // Pairs with the acquire in term(): what this thread did to the context happens before its end.
    m_bInLoop.store(false, std::memory_order_release);
}

void TovanaAgent::terminate()
{
    m_bStop = true;
    if (m_pContext)
        lws_cancel_service(m_pContext);
}

// Downloads end before the context goes: they wake the context when they finish.
bool TovanaAgent::term()
{
    m_bStop = true;
    if (m_bInLoop.load(std::memory_order_acquire))
        return false; // the loop still runs on the agent thread; the context must stay
    if (m_downloads)
        m_downloads->stop();
    // A Play that never finished started no player, so none of its files is used: its playlist
    // and the subtitles that arrived before the stop go (the worker removed the unfinished ones).
    for (auto &entry : m_pendingPlays) {
        entry.second->playlist.close();
        CacheFolders::remove(QStringList(entry.second->downloadPaths.begin(), entry.second->downloadPaths.end())
                             << entry.second->playlistPath);
    }
    m_pendingPlays.clear();
    if (m_pContext) {
        lws_context_destroy(m_pContext);
        m_pContext = nullptr;
    }
    m_downloads.reset();
    return true;
}

// Agent thread. The reply waits in the connection's queue until the socket can take it.
void TovanaAgent::sendMessage(lws *wsi, std::string message)
{
    ConnectionSession *session = wsi ? ConnectionSession::in(lws_wsi_user(wsi)) : nullptr;
    if (!session)
        return;
    session->queueReply(std::move(message));
    lws_callback_on_writable(wsi);
}

// Agent thread: writes the next waiting reply as one text message.
int TovanaAgent::onWritable(lws *wsi)
{
    ConnectionSession *session = ConnectionSession::in(lws_wsi_user(wsi));
    if (!session || !session->hasReply())
        return 0;
    const std::string message = session->takeReply();
    std::vector<unsigned char> buffer(LWS_PRE + message.size());
    std::memcpy(buffer.data() + LWS_PRE, message.data(), message.size());
    const int result = lws_write(wsi, buffer.data() + LWS_PRE, message.size(), LWS_WRITE_TEXT);
    qDebug() << "sendMessage lws_write result:" << result << "uiSize:" << static_cast<quint64>(message.size())
             << "msg:" << LogText::clipped(message).c_str();
    if (result < 0)
        return -1;
    if (session->hasReply())
        lws_callback_on_writable(wsi);
    if (session->receivePaused() && session->queuedReplyBytes() <= ConnectionSession::MaxReplyBacklog) {
        session->setReceivePaused(false);
        lws_rx_flow_control(wsi, 1);
        serveWork(wsi);
    }
    return 0;
}

void TovanaAgent::onConnected(lws *wsi)
{
    updatePath();
    const std::string host = PeerAddress::numeric(wsi);
    qDebug().nospace() << host.c_str() << " OnConnected\n";
}

// A request that asks for no upgrade is answered at once and its connection closed, so it never
// holds one of the header slots that handshakes need.
int TovanaAgent::onHttpRequest(lws *wsi)
{
    if (!RequestGate::hostAllowed(wsi))
        return HttpReply::sendAndClose(wsi, HTTP_STATUS_FORBIDDEN);
    return HttpReply::sendAndClose(wsi, 426);
}

// Every WebSocket handshake, on both ports and for every subprotocol, passes here first.
int TovanaAgent::onConfirmUpgrade(lws *wsi, const char *upgrade)
{
    if (!RequestGate::hostAllowed(wsi) || !RequestGate::originAllowed(wsi))
        return HttpReply::refuseUpgrade(wsi, HTTP_STATUS_FORBIDDEN);
    // WebSocket upgrades only: HTTP/2 by upgrade (h2c) would skip the subprotocol handling here,
    // as HTTP/2 by ALPN would on the TLS port. Then, before the library parses the client's list.
    if (!upgrade || strcasecmp(upgrade, "websocket") != 0)
        return -1;
    return ProtocolNameAlias::confirmUpgrade(wsi) ? 0 : -1;
}

int TovanaAgent::onEstablished(lws *wsi, void *user)
{
    qDebug() << "Tovana_service_callback LWS_CALLBACK_ESTABLISHED";
    lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
    const std::string address = PeerAddress::numeric(wsi);
    if (address != "127.0.0.1" && address != "::1")
        return -1;
    if (!ConnectionSession::createIn(user, ++m_lastId))
        return -1;
    if (address == "127.0.0.1")
        onConnected(wsi);
    return 0;
}

void TovanaAgent::onClosed(lws *wsi, void *user)
{
    Q_UNUSED(wsi);
    ConnectionSession *session = ConnectionSession::in(user);
    if (session && session->busy())
        forgetConnection(session->id());
    ConnectionSession::destroyIn(user);
}

int TovanaAgent::tovana_service_callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len)
{
    TovanaAgent *agent = agentOf(wsi);
    switch (reason) {
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
        // Every accepted TCP connection, on both ports and for every subprotocol: only this machine.
        const auto *args = static_cast<const lws_filter_network_conn_args *>(user);
        return args && PeerAddress::isAllowed(reinterpret_cast<const sockaddr *>(&args->cli_addr)) ? 0 : -1;
    }
    case LWS_CALLBACK_WSI_CREATE:
        lws_set_timer_usecs(wsi, kHeaderDeadline);
        return 0;
    case LWS_CALLBACK_TIMER:
        // Still without a complete request: drop it.
        return ConnectionSession::in(user) ? 0 : -1;
    case LWS_CALLBACK_HTTP:
        return agent ? agent->onHttpRequest(wsi) : -1;
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
        return agent ? agent->onConfirmUpgrade(wsi, static_cast<const char *>(in)) : -1;
    case LWS_CALLBACK_ADD_HEADERS:
        return ProtocolNameAlias::restoreEchoedName(wsi, static_cast<const lws_process_html_args *>(in)) ? 0 : -1;
    case LWS_CALLBACK_ESTABLISHED:
        return agent && wsi ? agent->onEstablished(wsi, user) : 0;
    case LWS_CALLBACK_RECEIVE:
        // An empty piece still counts: it may be the final frame that ends a message, and text that
        // can never become JSON is skipped only up to the end of its message.
        if (agent)
            agent->receive(wsi, len > 0 ? static_cast<const char *>(in) : "", len);
        return 0;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return agent ? agent->onWritable(wsi) : 0;
    case LWS_CALLBACK_CLOSED:
        if (agent)
            agent->onClosed(wsi, user);
        return 0;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        if (agent)
            agent->onDownloadsFinished();
        return 0;
    case LWS_CALLBACK_WSI_DESTROY:
        if (agent)
            qDebug() << "TovanaAgent onDisconnected\n";
        return 0;
    default:
        return 0;
    }
}

int TovanaAgent::mutex_service_callback(lws *wsi, lws_callback_reasons reason, void *, void *, size_t)
{
    if (reason != LWS_CALLBACK_ESTABLISHED)
        return 0;
    qDebug() << "mutex_service_callback LWS_CALLBACK_ESTABLISHED";
    TovanaAgent *agent = agentOf(wsi);
    if (agent) {
        agent->m_bStop = true;
        if (agent->m_pContext)
            lws_cancel_service(agent->m_pContext);
    }
    exitEventLoop();
    return 0;
}

int TovanaAgent::liveview_service_callback(lws *wsi, lws_callback_reasons reason, void *, void *, size_t)
{
    // Accepted and otherwise ignored; it no longer needs the header deadline.
    if (reason == LWS_CALLBACK_ESTABLISHED)
        lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
    return 0;
}
