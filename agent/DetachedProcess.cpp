// DetachedProcess: posix_spawn with a new session and only the standard descriptors, a reaper per
// started process, and SIGTERM followed by a delayed SIGKILL from one process-wide worker.
#include "DetachedProcess.h"
#include "ProcessIdentity.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(Q_OS_MACOS)
#include <crt_externs.h>
#define KESTRUNE_ENVIRON (*_NSGetEnviron())
#else
extern char **environ;
#define KESTRUNE_ENVIRON environ
#endif

#if defined(Q_OS_LINUX) && !(defined(__GLIBC__) && __GLIBC_PREREQ(2, 34))
#error "DetachedProcess needs glibc 2.34 or later (posix_spawn_file_actions_addclosefrom_np)"
#endif

namespace {

// Starts a detached thread with every signal blocked, so that signals meant for the process are
// taken by the threads that handle them, never by these helpers. False when no thread could start.
bool startThread(void *(*function)(void *), void *argument)
{
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, function, argument) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// Waits for exactly one started process and reaps it. Never waitpid(-1): that would take the exit
// status of children that Qt (QProcess) or another part of the process waits for.
void *reap(void *argument)
{
    const pid_t pid = pid_t(reinterpret_cast<intptr_t>(argument));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// The process-wide worker that sends SIGKILL to the processes that still run KillDelayMs after their
// SIGTERM. Created on first use and never destroyed: its detached thread may still wait when the
// process exits, and exit neither waits for it nor destroys what it uses.
class KillQueue
{
public:
    static KillQueue &instance()
    {
        static KillQueue *queue = new KillQueue;
        return *queue;
    }

    // Any thread.
    void add(qint64 pid, quint64 startTime)
    {
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(DetachedProcess::KillDelayMs);
        {   // ---- m_lock: every entry waits the same delay, so appending keeps the queue in order.
            std::lock_guard<std::mutex> locker(m_lock);
            if (!m_running)
                m_running = startThread(&KillQueue::run, this);
            if (!m_running)
                return; // no worker: the process got its SIGTERM and nothing more
            m_entries.push_back(Entry{due, pid, startTime});
        }   // ---- m_lock
        m_wake.notify_one();
    }

private:
    struct Entry
    {
        std::chrono::steady_clock::time_point due;
        qint64 pid;
        quint64 startTime;
    };

    // Worker thread.
    static void *run(void *self)
    {
        static_cast<KillQueue *>(self)->serve();
        return nullptr;
    }

    void serve()
    {
        std::unique_lock<std::mutex> locker(m_lock);
        for (;;) {
            if (m_entries.empty()) {
                m_wake.wait(locker);
                continue;
            }
            const Entry next = m_entries.front();
            if (std::chrono::steady_clock::now() < next.due) {
                m_wake.wait_until(locker, next.due);
                continue;
            }
            m_entries.pop_front();
            locker.unlock();
            // The same process, not one that was given its id after it ended.
            if (ProcessIdentity::startTime(next.pid) == next.startTime)
                ::kill(pid_t(next.pid), SIGKILL);
            locker.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Entry> m_entries; // guarded by m_lock, ordered by due
    bool m_running = false;      // guarded by m_lock: the worker thread runs
};

// What the new process inherits: the standard descriptors only, a session of its own, default
// signal dispositions and an empty signal mask (the calling thread may block or ignore signals).
class SpawnSetup
{
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&m_actions);
        posix_spawnattr_init(&m_attributes);
        short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(Q_OS_MACOS)
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
        for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1)
                m_ok = m_ok && posix_spawn_file_actions_addinherit_np(&m_actions, fd) == 0;
        }
#else
        m_ok = posix_spawn_file_actions_addclosefrom_np(&m_actions, 3) == 0;
#endif
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        m_ok = m_ok && posix_spawnattr_setflags(&m_attributes, flags) == 0
            && posix_spawnattr_setsigmask(&m_attributes, &none) == 0
            && posix_spawnattr_setsigdefault(&m_attributes, &all) == 0;
    }
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&m_attributes);
        posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    bool isValid() const { return m_ok; }
    const posix_spawn_file_actions_t *actions() const { return &m_actions; }
    const posix_spawnattr_t *attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
    bool m_ok = true;
};

} // namespace

bool DetachedProcess::start(const std::string &program, const std::vector<std::string> &arguments, qint64 *pid)
{
    // argv: the program, then each argument up to its first NUL byte.
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    const SpawnSetup setup;
    if (!setup.isValid())
        return false;
    pid_t started = 0;
    // posix_spawn, not posix_spawnp: the path is used as given. It reports a failed exec too.
    if (posix_spawn(&started, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                    KESTRUNE_ENVIRON) != 0) {
        return false;
    }
    // Without a reaper the process would stay a zombie once it ends, until the helper exits.
    startThread(&reap, reinterpret_cast<void *>(intptr_t(started)));
    if (pid)
        *pid = started;
    return true;
}

bool DetachedProcess::terminate(qint64 pid, quint64 startTime)
{
    if (pid <= 0 || startTime == 0 || ProcessIdentity::startTime(pid) != startTime)
        return false;
    if (::kill(pid_t(pid), SIGTERM) != 0)
        return false;
    KillQueue::instance().add(pid, startTime);
    return true;
}
