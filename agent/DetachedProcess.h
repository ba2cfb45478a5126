// DetachedProcess: starts a program as an independent process without forking the helper, and ends
// such a process again without waiting for it.
#ifndef DETACHEDPROCESS_H
#define DETACHEDPROCESS_H

#include <QtGlobal>

#include <string>
#include <vector>

class DetachedProcess
{
public:
    // How long a process may take to end after SIGTERM before it receives SIGKILL.
    static constexpr int KillDelayMs = 2000;

    // Any thread. Starts program (the path used as given, no search path) with these arguments, one
    // element per argument, in a session of its own, with the caller's working directory and
    // environment and no descriptors but standard input, output and error. The process is reaped
    // when it ends, never left as a zombie. True and its process id through pid (when not null) once
    // it runs; false when it could not be started, pid then untouched.
    static bool start(const std::string &program, const std::vector<std::string> &arguments, qint64 *pid);

    // Any thread; returns at once. While pid still names the process that started at startTime
    // (see ProcessIdentity), sends it SIGTERM now and SIGKILL KillDelayMs later if that same process
    // still runs then; true. False, and nothing sent, when pid no longer names that process.
    static bool terminate(qint64 pid, quint64 startTime);
};

#endif // DETACHEDPROCESS_H
