// TovanaAgent, download area: fetches one remote file (a subtitle) over HTTP(S) into a local file.
// Runs synchronously on the agent thread that handles the Play command.
#include "TovanaAgent.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <dirent.h>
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
int checkStall(void *watch, curl_off_t /*downloadTotal*/, curl_off_t downloadNow, curl_off_t, curl_off_t)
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

// The descriptors open in this process right now.
std::vector<int> openDescriptors()
{
#if defined(Q_OS_LINUX)
    const char *const folder = "/proc/self/fd";
#else
    const char *const folder = "/dev/fd";
#endif
    std::vector<int> descriptors;
    if (DIR *dir = ::opendir(folder)) {
        const int own = ::dirfd(dir); // closed again below, so its number is free afterwards
        while (const dirent *entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != own)
                descriptors.push_back(fd);
        }
        ::closedir(dir);
    }
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

// A multi handle owns a socket pair with which libcurl wakes its own poll, and libcurl does not
// mark it close-on-exec. Whatever descriptor appeared while the handle was made gets the flag, so
// that a player started by the other agent during this transfer does not inherit the pair.
CURLM *createMultiHandle()
{
    const std::vector<int> before = openDescriptors();
    CURLM *multi = curl_multi_init();
    for (const int fd : openDescriptors()) {
        if (std::binary_search(before.begin(), before.end(), fd))
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return multi;
}

// curl_easy_perform on a multi handle of our own making (see createMultiHandle).
CURLcode perform(CURL *curl)
{
    CURLM *multi = createMultiHandle();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_FAILED_INIT;
    if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
        int running = 1;
        CURLMcode status = CURLM_OK;
        while (status == CURLM_OK) {
            status = curl_multi_perform(multi, &running);
            if (status != CURLM_OK || running == 0)
                break;
            status = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        int left = 0;
        while (const CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
                result = message->data.result;
        }
        curl_multi_remove_handle(multi, curl);
    }
    curl_multi_cleanup(multi);
    return result;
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
    const CURLcode code = perform(curl);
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
