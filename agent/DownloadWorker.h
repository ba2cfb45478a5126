// DownloadWorker: runs the subtitle downloads of an agent on a thread of their own, so that a slow
// server never holds up the agent's port. Transfers of all jobs run concurrently on one libcurl
// multi handle; a job's result is handed back once all of its transfers have ended.
#ifndef DOWNLOADWORKER_H
#define DOWNLOADWORKER_H

#include <QString>
#include <QtGlobal>

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DownloadWorker
{
public:
    struct Request
    {
        std::string url;
        QString path; // where the body goes (created 0600; removed again unless it arrived whole)
    };
    struct Result
    {
        quint64 job;
        std::vector<bool> arrived; // per request, in the order given
    };

    // wake runs on the worker thread whenever a result is ready to be taken.
    explicit DownloadWorker(std::function<void()> wake);
    // Stops (see stop()).
    ~DownloadWorker();
    DownloadWorker(const DownloadWorker &) = delete;
    DownloadWorker &operator=(const DownloadWorker &) = delete;

    // Queues the downloads of one job and starts the thread on first use. Agent thread.
    bool submit(quint64 job, std::vector<Request> requests);
    // Results of the jobs finished since the last call. Agent thread (the owner).
    std::vector<Result> takeResults();
    // Ends every transfer at once, removing the files of unfinished ones, and joins the thread.
    // Called by the owner when its agent thread no longer runs; idempotent.
    void stop();

private:
    struct Job;

    void run();                                   // worker thread
    void startJobs(std::vector<std::unique_ptr<Job>> jobs); // worker thread
    void collectFinishedTransfers();              // worker thread

    std::function<void()> m_wake;
    CURLM *m_multi = nullptr;
    std::thread m_thread;

    std::mutex m_mutex; // guards the three members below {
    bool m_stopping = false;
    std::vector<std::unique_ptr<Job>> m_incoming;
    std::vector<Result> m_results;
    // }

    std::vector<std::unique_ptr<Job>> m_running; // worker thread only
};

#endif // DOWNLOADWORKER_H
