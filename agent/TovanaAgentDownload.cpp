// TovanaAgent, download area: fetches one remote file over HTTP(S) into a local file and waits for
// it. Play itself hands its subtitles to the agent's DownloadWorker and does not wait.
#include "TovanaAgent.h"
#include "DownloadWorker.h"

#include <condition_variable>
#include <mutex>

bool TovanaAgent::fetchFile(const char *url, const char *localPath)
{
    if (!url || !localPath)
        return false;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    DownloadWorker worker([&] {
        std::lock_guard<std::mutex> lock(mutex); // {
        done = true;
        finished.notify_one();
    }); // }
    if (!worker.submit(0, {DownloadWorker::Request{url, QString::fromUtf8(localPath)}}))
        return false;
    {
        std::unique_lock<std::mutex> lock(mutex); // {
        finished.wait(lock, [&] { return done; });
    } // }
    const std::vector<DownloadWorker::Result> results = worker.takeResults();
    return !results.empty() && !results.front().arrived.empty() && results.front().arrived.front();
}
