// TovanaAgent, endpoint area: the libwebsockets context of one port, its service loop,
// the callbacks of the three subprotocols and the sending of replies.
#include "TovanaAgent.h"
#include "PeerAddress.h"
#include "ProtocolNameAlias.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>
#include <QStringList>

#include <curl/curl.h>

#include <cstring>
#include <strings.h>

namespace {

const char *const kCipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-SHA384:HIGH:!aNULL:!eNULL:!EXPORT:!DES:!MD5:!PSK:!RC4:!HMAC_SHA1:!SHA1:"
    "!DHE-RSA-AES128-GCM-SHA256:!DHE-RSA-AES128-SHA256:!AES128-GCM-SHA256:!AES128-SHA256:"
    "!DHE-RSA-AES256-SHA256:!AES256-GCM-SHA384:!AES256-SHA256";

const size_t kMainReceiveBuffer = 40960;
const int kLogLevels = LLL_ERR | LLL_WARN | LLL_NOTICE;

// Creates the cache folder if needed and deletes the plain files in it; sub-folders stay.
void prepareCacheFolder(const QString &path)
{
    QDir folder(path);
    if (!folder.exists())
        folder.mkpath(QStringLiteral("."));
    const QStringList files = folder.entryList(QStringList() << QStringLiteral("*"), QDir::Files);
    for (const QString &name : files)
        folder.remove(name);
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

TovanaAgent::LogHook TovanaAgent::m_logHook = nullptr;

TovanaAgent::TovanaAgent(unsigned short port, const std::string &certFile, const std::string &keyFile,
                         const std::string &keyPassPhrase)
    : m_bStop(false)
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
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    prepareCacheFolder(appData + QStringLiteral("/Kestrune/playlist"));
    prepareCacheFolder(appData + QStringLiteral("/Kestrune/subfiles"));
    curl_global_init(CURL_GLOBAL_ALL);
    updatePath();
}

TovanaAgent::~TovanaAgent()
{
    m_bStop = true;
    if (m_pContext) {
        lws_context_destroy(m_pContext);
        m_pContext = nullptr;
    }
}

void TovanaAgent::setCallback(LaunchCallback callback)
{
    m_callback = callback;
}

void TovanaAgent::setLogHook(LogHook hook)
{
    m_logHook = hook;
}

bool TovanaAgent::init()
{
    if (m_pContext)
        return false;
    lws_set_log_level(kLogLevels, m_logHook);
    ProtocolNameAlias::install();

    std::memset(m_protocols, 0, sizeof(m_protocols));
    m_protocols[0].name = ProtocolNameAlias::name();
    m_protocols[0].callback = tovana_service_callback;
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
    m_contextInfo.gid = -1;
    m_contextInfo.uid = -1;
    // Plain clients are served on the TLS port too; text frames must be valid UTF-8.
    m_contextInfo.options = LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT | LWS_SERVER_OPTION_VALIDATE_UTF8
                          | LWS_SERVER_OPTION_ALLOW_HTTP_ON_HTTPS_LISTENER;
    m_contextInfo.user = this;
    m_contextInfo.max_http_header_pool = 16;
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
    m_contextInfo.options |= LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    m_pContext = lws_create_context(&m_contextInfo);
    if (m_pContext && !lws_create_vhost(m_pContext, &m_contextInfo)) {
        lws_context_destroy(m_pContext);
        m_pContext = nullptr;
    }
    return m_pContext != nullptr;
}

// Runs on the agent thread. lws_service waits for events inside the library;
// terminate() wakes it with lws_cancel_service, so a stop takes effect at once.
void TovanaAgent::process()
{
    while (!m_bStop && m_pContext) {
        if (lws_service(m_pContext, 0) < 0)
            break;
    }
}

void TovanaAgent::terminate()
{
    m_bStop = true;
    if (m_pContext)
        lws_cancel_service(m_pContext);
}

bool TovanaAgent::term()
{
    m_bStop = true;
    if (m_pContext) {
        lws_context_destroy(m_pContext);
        m_pContext = nullptr;
    }
    return true;
}

// Agent thread. The reply is written at once; libwebsockets keeps what the socket cannot take yet.
void TovanaAgent::sendMessage(lws *wsi, std::string message)
{
    if (!wsi)
        return;
    std::vector<unsigned char> buffer(LWS_PRE + message.size());
    std::memcpy(buffer.data() + LWS_PRE, message.data(), message.size());
    const int result = lws_write(wsi, buffer.data() + LWS_PRE, message.size(), LWS_WRITE_TEXT);
    qDebug() << "sendMessage lws_write result:" << result << "uiSize:" << static_cast<quint64>(message.size())
             << "msg:" << message.c_str();
}

void TovanaAgent::onConnected(lws *wsi)
{
    updatePath();
    const std::string host = PeerAddress::numeric(wsi);
    qDebug().nospace() << host.c_str() << " OnConnected\n";
}

int TovanaAgent::tovana_service_callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len)
{
    Q_UNUSED(user);
    switch (reason) {
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
        // Every accepted TCP connection, on both ports and for every subprotocol: only this machine.
        const auto *args = static_cast<const lws_filter_network_conn_args *>(user);
        return args && PeerAddress::isAllowed(reinterpret_cast<const sockaddr *>(&args->cli_addr)) ? 0 : -1;
    }
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
        // WebSocket upgrades only: HTTP/2 by upgrade (h2c) would skip the subprotocol handling here,
        // as HTTP/2 by ALPN would on the TLS port. Then, before the library parses the client's list.
        if (!in || strcasecmp(static_cast<const char *>(in), "websocket") != 0)
            return -1;
        return ProtocolNameAlias::confirmUpgrade(wsi) ? 0 : -1;
    case LWS_CALLBACK_ADD_HEADERS:
        return ProtocolNameAlias::restoreEchoedName(wsi, static_cast<const lws_process_html_args *>(in)) ? 0 : -1;
    case LWS_CALLBACK_ESTABLISHED: {
        qDebug() << "Tovana_service_callback LWS_CALLBACK_ESTABLISHED";
        TovanaAgent *agent = agentOf(wsi);
        if (!agent || !wsi)
            return 0;
        const std::string address = PeerAddress::numeric(wsi);
        if (address == "127.0.0.1") {
            agent->onConnected(wsi);
            return 0;
        }
        return address == "::1" ? 0 : -1;
    }
    case LWS_CALLBACK_RECEIVE: {
        TovanaAgent *agent = agentOf(wsi);
        if (agent && len > 0)
            agent->receive(wsi, static_cast<const char *>(in), len);
        return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE:
        // Nothing is queued for writing; asking for the next notice here would spin the thread.
        return 0;
    case LWS_CALLBACK_WSI_DESTROY: {
        TovanaAgent *agent = agentOf(wsi);
        if (agent) {
            agent->connectionClosed(wsi);
            qDebug() << "TovanaAgent onDisconnected\n";
        }
        return 0;
    }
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

int TovanaAgent::liveview_service_callback(lws *, lws_callback_reasons, void *, void *, size_t)
{
    return 0;
}
