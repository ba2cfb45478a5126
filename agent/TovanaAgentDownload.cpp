// TovanaAgent, download area: fetches one remote file (a subtitle) over HTTP(S) into a local file.
// Runs synchronously on the agent thread that handles the Play command.
#include "TovanaAgent.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/socket.h>

namespace {

// A page-given address may only reach web servers: no file:, ftp:, smb: and the like, also not
// through a redirect.
const char *const kAllowedProtocols = "http,https";
const long kConnectTimeoutSeconds = 10;
const long kTotalTimeoutSeconds = 60;
const qint64 kNoByteTimeoutMs = 15000;

// Watches a transfer for silence: the agent's port is blocked while it lasts, so a server that
// accepts the connection and then sends nothing must not hold it for long.
struct StallWatch
{
    QElapsedTimer sinceLastByte;
    curl_off_t received = 0;
};

// libcurl header callback: header bytes count as arriving bytes too.
size_t headerArrived(char *, size_t size, size_t count, void *watch)
{
    static_cast<StallWatch *>(watch)->sinceLastByte.restart();
    return size * count;
}

// libcurl progress callback (called about once a second even while nothing arrives);
// a non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int checkStall(void *watch, curl_off_t downloadNow, curl_off_t, curl_off_t, curl_off_t)
{
    StallWatch *stall = static_cast<StallWatch *>(watch);
    if (downloadNow != stall->received) {
        stall->received = downloadNow;
        stall->sinceLastByte.restart();
        return 0;
    }
    return stall->sinceLastByte.hasExpired(kNoByteTimeoutMs) ? 1 : 0;
}

// libcurl socket factory: the connection is created close-on-exec, so that a player started by the
// other agent during this transfer does not inherit it.
curl_socket_t openCloseOnExecSocket(void *, curlsocktype, curl_sockaddr *address)
{
#ifdef SOCK_CLOEXEC
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

void setTransferOptions(CURL *curl, const char *url, StallWatch *stall)
{
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
    // The progress callback replaces the progress meter; it only watches for silence.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkStall);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, stall);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerArrived);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, stall);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, TovanaAgent::download_write_callback);
}

// True when the server delivered a complete 2xx response.
bool transferSucceeded(CURL *curl, CURLcode code)
{
    if (code != CURLE_OK)
        return false;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
}

} // namespace

size_t TovanaAgent::download_write_callback(char *data, size_t size, size_t count, void *device)
{
    // Any result other than size * count (including -1) makes libcurl fail the transfer.
    return size_t(static_cast<QIODevice *>(device)->write(data, qint64(size * count)));
}

bool TovanaAgent::fetchFile(const char *url, const char *localPath)
{
    CURL *curl = curl_easy_init();
    if (!curl)
        return false;

    StallWatch stall;
    setTransferOptions(curl, url, &stall);

    QFile file(QString::fromUtf8(localPath));
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        curl_easy_cleanup(curl);
        return false;
    }

    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<QIODevice *>(&file));
    stall.sinceLastByte.start();
    const CURLcode code = curl_easy_perform(curl);
    // A write that only fails when the buffered bytes reach the disk counts as a failed write.
    const bool written = file.flush();
    file.close();
    const bool ok = transferSucceeded(curl, code) && written && file.error() == QFileDevice::NoError;
    curl_easy_cleanup(curl);

    // A failed transfer leaves no error page or half a file for the player to pick up.
    if (!ok)
        file.remove();
    return ok;
}
