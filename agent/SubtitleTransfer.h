// SubtitleTransfer: one subtitle download from a page-given address into a private file, with the
// bounds every transfer has: web schemes only, no redirects, 10 s to connect, 15 s without data,
// 60 s in all, and at most 16 MiB.
#ifndef SUBTITLETRANSFER_H
#define SUBTITLETRANSFER_H

#include "PrivateFile.h"

#include <QElapsedTimer>
#include <QString>

#include <curl/curl.h>

#include <string>

class SubtitleTransfer
{
public:
    static const curl_off_t MaxBytes = 16 * 1024 * 1024;

    SubtitleTransfer() = default;
    // Removes the file of a transfer that did not finish well, or did not finish at all.
    ~SubtitleTransfer();
    SubtitleTransfer(const SubtitleTransfer &) = delete;
    SubtitleTransfer &operator=(const SubtitleTransfer &) = delete;

    // Prepares the transfer of url into the file at path. False: nothing can be transferred (no
    // handle, or the file cannot be created); no file is left.
    bool begin(const std::string &url, const QString &path);
    // The easy handle to run, on a multi handle of the caller's.
    CURL *handle() const { return m_curl; }
    // The transfer ended with code: true when a complete 2xx body within the bound was written.
    // Otherwise the destructor removes the file, so no error page or half a file reaches the player.
    bool finish(CURLcode code);

    // libcurl write callback: the body goes to the file, and a body past MaxBytes ends the transfer.
    static size_t download_write_callback(char *data, size_t size, size_t count, void *transfer);

private:
    static int checkStall(void *transfer, curl_off_t, curl_off_t downloadNow, curl_off_t, curl_off_t);
    static size_t headerArrived(char *, size_t size, size_t count, void *transfer);

    CURL *m_curl = nullptr;
    PrivateFile m_file;
    bool m_kept = false;
    curl_off_t m_written = 0;
    curl_off_t m_received = 0;     // as last seen by the progress callback
    QElapsedTimer m_sinceLastByte; // silence watch: the player waits while a transfer lasts
};

#endif // SUBTITLETRANSFER_H
