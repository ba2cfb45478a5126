// kestrune_echo: the benchmark's reference, a WebSocket echo server on the same libwebsockets with
// the context settings of the helper's agents (see TovanaAgent::init), one thread per port.
// Usage: kestrune_echo PLAIN_PORT TLS_PORT CERT_FILE KEY_FILE   (pass phrase in KESTRUNE_KEY_PASSPHRASE)
#include <libwebsockets.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#include <csignal>
#endif

namespace {

const char CipherList[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-SHA384:HIGH:!aNULL:!eNULL:!EXPORT:!DES:!MD5:!PSK:!RC4:!HMAC_SHA1:!SHA1:"
    "!DHE-RSA-AES128-GCM-SHA256:!DHE-RSA-AES128-SHA256:!AES128-GCM-SHA256:!AES128-SHA256:"
    "!DHE-RSA-AES256-SHA256:!AES256-GCM-SHA384:!AES256-SHA256";
const size_t ReceiveBuffer = 40960;

// Per connection, created at LWS_CALLBACK_ESTABLISHED: the message received so far.
struct Session {
    std::string *pending;
};

// Service thread of the context: echoes each whole message at once from the receive callback,
// as the helper writes its replies.
int echo_callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len)
{
    auto *session = static_cast<Session *>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        session->pending = new std::string;
        return 0;
    case LWS_CALLBACK_RECEIVE: {
        session->pending->append(static_cast<const char *>(in), len);
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi))
            return 0;
        std::vector<unsigned char> frame(LWS_PRE + session->pending->size());
        std::memcpy(frame.data() + LWS_PRE, session->pending->data(), session->pending->size());
        lws_write(wsi, frame.data() + LWS_PRE, session->pending->size(), LWS_WRITE_TEXT);
        session->pending->clear();
        return 0;
    }
    case LWS_CALLBACK_CLOSED:
        delete session->pending;
        session->pending = nullptr;
        return 0;
    default:
        return 0;
    }
}

lws_protocols Protocols[] = {
    {"echo", echo_callback, sizeof(Session), ReceiveBuffer, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

lws_context *createContext(int port, const char *cert, const char *key, const char *passPhrase)
{
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.port = port;
    info.protocols = Protocols;
    info.ssl_cert_filepath = cert;
    info.ssl_private_key_filepath = key;
    info.ssl_private_key_password = key ? passPhrase : nullptr;
    info.ssl_cipher_list = CipherList;
    info.gid = -1;
    info.uid = -1;
    info.options = LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT | LWS_SERVER_OPTION_VALIDATE_UTF8
                 | LWS_SERVER_OPTION_ALLOW_HTTP_ON_HTTPS_LISTENER;
    info.max_http_header_pool = 16;
    info.timeout_secs = 30;
    info.pt_serv_buf_size = ReceiveBuffer + LWS_PRE;
    info.alpn = "http/1.1";
    return lws_create_context(&info);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PLAIN_PORT TLS_PORT CERT_FILE KEY_FILE\n", argv[0]);
        return 2;
    }
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlive the benchmark that started it
#endif
    lws_set_log_level(LLL_ERR, nullptr);
    const char *passPhrase = std::getenv("KESTRUNE_KEY_PASSPHRASE");
    lws_context *plain = createContext(std::atoi(argv[1]), nullptr, nullptr, nullptr);
    lws_context *tls = createContext(std::atoi(argv[2]), argv[3], argv[4], passPhrase ? passPhrase : "");
    if (!plain || !tls) {
        std::fprintf(stderr, "kestrune_echo: cannot listen (ports taken, or certificate and key unusable)\n");
        return 1;
    }
    std::thread tlsThread([tls] {
        while (lws_service(tls, 0) >= 0) {
        }
    });
    while (lws_service(plain, 0) >= 0) {
    }
    tlsThread.join();
    return 0;
}
