// DownloadWorker: a libcurl multi handle driven by its own thread, with jobs handed in and
// results handed out under one mutex.
#include "DownloadWorker.h"
#include "SubtitleTransfer.h"

#include <algorithm>

// One submitted job. transfers[i] is null when request i could not start or has ended, and running
// counts the transfers still attached to the multi handle.
struct DownloadWorker::Job
{
    quint64 id = 0;
    std::vector<Request> requests;
    std::vector<std::unique_ptr<SubtitleTransfer>> transfers;
    std::vector<bool> arrived;
    size_t running = 0;
};

namespace {

// The longest a single loop pass waits; submit() and stop() cut the wait short with
// curl_multi_wakeup.
const int kPollMs = 1000;

} // namespace

DownloadWorker::DownloadWorker(std::function<void()> wake)
    : m_wake(std::move(wake))
    , m_multi(curl_multi_init())
{
}

DownloadWorker::~DownloadWorker()
{
    stop();
    // m_multi is null when curl_multi_init failed, and submit() then refuses every job.
    if (m_multi)
        curl_multi_cleanup(m_multi);
}

bool DownloadWorker::submit(quint64 job, std::vector<Request> requests)
{
    if (!m_multi)
        return false;
    std::unique_ptr<Job> entry(new Job);
    entry->id = job;
    entry->requests = std::move(requests);
    {
        std::lock_guard<std::mutex> lock(m_mutex); // {
        // Once stopping, the job is dropped and false returned, so no work is queued for a thread
        // that is ending.
        if (m_stopping)
            return false;
        m_incoming.push_back(std::move(entry));
    } // }
    // The thread starts on the first accepted job; submit() runs on the agent thread only.
    if (!m_thread.joinable())
        m_thread = std::thread(&DownloadWorker::run, this);
    // Ends a poll wait in run(), so the new job starts without waiting up to kPollMs.
    curl_multi_wakeup(m_multi);
    return true;
}

std::vector<DownloadWorker::Result> DownloadWorker::takeResults()
{
    std::lock_guard<std::mutex> lock(m_mutex); // {
    std::vector<Result> results;
    results.swap(m_results);
    return results;
} // }

void DownloadWorker::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex); // {
        m_stopping = true;
    } // }
    if (m_multi)
        curl_multi_wakeup(m_multi);
    // The flag is set first and the wakeup ends any poll wait, so run() leaves its loop and the
    // join returns.
    if (m_thread.joinable())
        m_thread.join();
}

void DownloadWorker::run()
{
    for (;;) {
        std::vector<std::unique_ptr<Job>> incoming;
        {
            std::lock_guard<std::mutex> lock(m_mutex); // {
            if (m_stopping)
                break;
            // Jobs are taken under the lock but started outside it, so libcurl work never holds up
            // submit() or takeResults().
            incoming.swap(m_incoming);
        } // }
        startJobs(std::move(incoming));
        int running = 0;
        curl_multi_perform(m_multi, &running);
        collectFinishedTransfers();
        curl_multi_poll(m_multi, nullptr, 0, kPollMs, nullptr);
    }
    // Unfinished transfers end here; their destructors remove the partial files.
    for (const std::unique_ptr<Job> &job : m_running) {
        for (const std::unique_ptr<SubtitleTransfer> &transfer : job->transfers) {
            if (transfer && transfer->handle())
                curl_multi_remove_handle(m_multi, transfer->handle());
        }
    }
    // Destroys the unfinished jobs; no Result is produced for them.
    m_running.clear();
}

void DownloadWorker::startJobs(std::vector<std::unique_ptr<Job>> jobs)
{
    for (std::unique_ptr<Job> &job : jobs) {
        job->arrived.assign(job->requests.size(), false);
        job->transfers.resize(job->requests.size());
        for (size_t i = 0; i < job->requests.size(); ++i) {
            std::unique_ptr<SubtitleTransfer> transfer(new SubtitleTransfer);
            // On failure the slot stays null, arrived[i] stays false and running is not increased.
            if (!transfer->begin(job->requests[i].url, job->requests[i].path)
                || curl_multi_add_handle(m_multi, transfer->handle()) != CURLM_OK)
                continue; // counts as not arrived; the transfer's destructor tidies up
            // Stores the owning job on the easy handle, so collection can find it through
            // CURLINFO_PRIVATE.
            curl_easy_setopt(transfer->handle(), CURLOPT_PRIVATE, job.get());
            job->transfers[i] = std::move(transfer);
            ++job->running;
        }
        // A job none of whose transfers could start is reported by the next collection.
        m_running.push_back(std::move(job));
    }
}

void DownloadWorker::collectFinishedTransfers()
{
    int left = 0;
    while (const CURLMsg *message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *handle = message->easy_handle;
        const CURLcode code = message->data.result;
        Job *job = nullptr;
        // The Job pointer stays valid because a job leaves m_running only after its running count
        // reaches 0, below.
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&job));
        curl_multi_remove_handle(m_multi, handle);
        for (size_t i = 0; job && i < job->transfers.size(); ++i) {
            if (job->transfers[i] && job->transfers[i]->handle() == handle) {
                // The handle was removed from the multi handle first, then the transfer is
                // destroyed; its finish() result becomes arrived[i].
                job->arrived[i] = job->transfers[i]->finish(code);
                job->transfers[i].reset();
                --job->running;
            }
        }
    }

    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex); // {
        for (const std::unique_ptr<Job> &job : m_running) {
            // This includes jobs that started no transfer at all, which are reported on their
            // first pass.
            if (job->running == 0) {
                m_results.push_back(Result{job->id, job->arrived});
                finished = true;
            }
        }
    } // }
    // The same condition as above, applied after the results were pushed, so each job is reported
    // exactly once.
    m_running.erase(std::remove_if(m_running.begin(), m_running.end(),
                                   [](const std::unique_ptr<Job> &job) { return job->running == 0; }),
                    m_running.end());
    // Called without m_mutex held, so the callback can itself call takeResults() without
    // deadlocking on the non-recursive mutex.
    if (finished && m_wake)
        m_wake();
}
