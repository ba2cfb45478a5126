// ProcessIdentity: a process's start time, read from /proc on Linux and from sysctl on macOS.
#include "ProcessIdentity.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#if defined(Q_OS_MACOS)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#if defined(Q_OS_LINUX)

// /proc/<pid>/stat: "pid (comm) state ..." with the start time as field 22. The command name may
// hold spaces and parentheses, so the fields are counted from the last ')'.
quint64 ProcessIdentity::startTime(qint64 pid)
{
    if (pid <= 0)
        return 0;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const int nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0)
        return 0;
    // After ")": field 3 (state) is the first, so field 22 is the 20th.
    const QList<QByteArray> fields = line.mid(nameEnd + 1).simplified().split(' ');
    if (fields.size() < 20)
        return 0;
    // A process that has ended but is not reaped yet (zombie, dead) is no longer running.
    if (fields.at(0) == "Z" || fields.at(0) == "X")
        return 0;
    bool ok = false;
    const quint64 start = fields.at(19).toULongLong(&ok);
    return ok ? start : 0;
}

#elif defined(Q_OS_MACOS)

quint64 ProcessIdentity::startTime(qint64 pid)
{
    if (pid <= 0)
        return 0;
    int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    struct kinfo_proc info = {};
    size_t size = sizeof(info);
    if (sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0)
        return 0;
    // A process that has ended but is not reaped yet is no longer running.
    if (info.kp_proc.p_stat == SZOMB)
        return 0;
    const struct timeval &start = info.kp_proc.p_starttime;
    return quint64(start.tv_sec) * 1000000u + quint64(start.tv_usec);
}

#else
#error "ProcessIdentity has no implementation for this platform"
#endif
