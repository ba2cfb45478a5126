// SubtitleTransfer: the libcurl set-up and the outcome of one subtitle download.
#include "SubtitleTransfer.h"

#include <QFile>

#include <fcntl.h>
#include <sys/socket.h>

namespace {

// A page-given address may only reach web servers: no file:, ftp:, smb: and the like.
const char *const kAllowedProtocols = "http,https";
const long kConnectTimeoutSeconds = 10;
const long kTotalTimeoutSeconds = 60;
const qint64 kNoByteTimeoutMs = 15000;

// The connection is created close-on-exec; nothing started by this process needs it.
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

} // namespace

SubtitleTransfer::~SubtitleTransfer()
{
    if (m_curl)
        curl_easy_cleanup(m_curl);
    if (m_file.isOpen())
        m_file.close();
    if (!m_kept && !m_file.path().isEmpty())
        QFile::remove(m_file.path());
}

bool SubtitleTransfer::begin(const std::string &url, const QString &path)
{
    m_curl = curl_easy_init();
    if (!m_curl || !m_file.create(path))
        return false;
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
#else
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
    // A body announced larger than the bound is refused before it arrives.
    curl_easy_setopt(m_curl, CURLOPT_MAXFILESIZE_LARGE, MaxBytes);
    // The progress callback replaces the progress meter; it only watches for silence.
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, checkStall);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, headerArrived);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, download_write_callback);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
    m_sinceLastByte.start();
    return true;
}

bool SubtitleTransfer::finish(CURLcode code)
{
    long status = 0;
    if (m_curl)
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    const bool written = m_file.close();
    m_kept = code == CURLE_OK && status >= 200 && status <= 299 && written;
    return m_kept;
}

size_t SubtitleTransfer::download_write_callback(char *data, size_t size, size_t count, void *transfer)
{
    SubtitleTransfer *self = static_cast<SubtitleTransfer *>(transfer);
    const size_t bytes = size * count;
    // Any result other than the byte count makes libcurl fail the transfer.
    if (curl_off_t(bytes) > MaxBytes - self->m_written || !self->m_file.write(data, bytes))
        return 0;
    self->m_written += curl_off_t(bytes);
    return bytes;
}

// Header bytes count as arriving bytes too.
size_t SubtitleTransfer::headerArrived(char *, size_t size, size_t count, void *transfer)
{
    static_cast<SubtitleTransfer *>(transfer)->m_sinceLastByte.restart();
    return size * count;
}

// Called about once a second even while nothing arrives; a non-zero result ends the transfer.
int SubtitleTransfer::checkStall(void *transfer, curl_off_t, curl_off_t downloadNow, curl_off_t, curl_off_t)
{
    SubtitleTransfer *self = static_cast<SubtitleTransfer *>(transfer);
    if (downloadNow != self->m_received) {
        self->m_received = downloadNow;
        self->m_sinceLastByte.restart();
        return 0;
    }
    return self->m_sinceLastByte.hasExpired(kNoByteTimeoutMs) ? 1 : 0;
}
