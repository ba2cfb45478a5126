// BenchClient: a blocking WebSocket client on libwebsockets' client API, for timing round trips.
// One connection at a time; everything runs on the calling thread.
#ifndef BENCHCLIENT_H
#define BENCHCLIENT_H

#include <libwebsockets.h>

#include <functional>
#include <string>

class BenchClient
{
public:
    BenchClient();
    ~BenchClient();
    BenchClient(const BenchClient &) = delete;
    BenchClient &operator=(const BenchClient &) = delete;

    bool isValid() const { return m_context != nullptr; }
    // Connects to 127.0.0.1:port (TLS accepting a self-signed certificate) and completes the
    // WebSocket handshake without naming a subprotocol.
    bool open(int port, bool tls);
    // Sends one text message and waits for one whole message in reply.
    bool exchange(const std::string &text, std::string *reply);
    // Closes the connection with a close handshake and waits until it is gone.
    void close();

private:
    enum class State { Idle, Connecting, Open, Closing, Failed };

    static int callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len);
    int handle(lws *wsi, lws_callback_reasons reason, void *in, size_t len);
    bool serviceUntil(const std::function<bool()> &done);

    lws_context *m_context = nullptr;
    lws_protocols m_protocols[2];
    lws *m_wsi = nullptr;
    State m_state = State::Idle;
    std::string m_outgoing;      // LWS_PRE bytes of headroom, then the text to send
    bool m_sendPending = false;
    std::string m_incoming;
    bool m_replyComplete = false;
};

#endif // BENCHCLIENT_H
