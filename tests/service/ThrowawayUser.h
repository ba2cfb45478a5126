// A throwaway second user for tests run as root, and what it needs to run the recorder even
// when the checkout is readable by root alone (a clone under /root): a 0755 folder with a copy
// of the recorder and of the sanitizer suppression files, and an environment naming the copies.
#pragma once

#include "ServiceTestSupport.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>

class ThrowawayUser
{
public:
    ThrowawayUser() = default;
    ~ThrowawayUser()
    {
        if (m_name.isEmpty())
            return;
        QProcess userdel;
        userdel.start(QStringLiteral("userdel"), { m_name });
        userdel.waitForFinished(30000);
    }

    // Creates the user and its folder; the reason when that cannot be done here, else empty.
    QString create(const QString &recorder)
    {
        if (::geteuid() != 0)
            return QStringLiteral("creating a second user needs root");
        // Not under TMPDIR, which may lie in a folder the user cannot enter.
        m_folder.reset(new QTemporaryDir(QStringLiteral("/tmp/kestrune-user-XXXXXX")));
        if (!m_folder->isValid() || ::chmod(m_folder->path().toLocal8Bit().constData(), 0755) != 0)
            return QStringLiteral("cannot make a folder the second user can read");
        m_program = m_folder->filePath(QFileInfo(recorder).fileName());
        if (!QFile::copy(recorder, m_program))
            return QStringLiteral("cannot copy the recorder");
        QFile::setPermissions(m_program, QFile::permissions(m_program) | QFile::ExeOther | QFile::ReadOther);

        const QString name = QStringLiteral("kestrunet%1").arg(QCoreApplication::applicationPid());
        QProcess useradd;
        useradd.start(QStringLiteral("useradd"), { QStringLiteral("-M"), QStringLiteral("-N"), QStringLiteral("-s"),
                                                   QStringLiteral("/usr/sbin/nologin"), name });
        if (!useradd.waitForFinished(30000) || useradd.exitCode() != 0)
            return QStringLiteral("useradd failed; cannot create a second user here");
        m_name = name;
        const struct passwd *entry = ::getpwnam(name.toLocal8Bit().constData());
        if (!entry)
            return QStringLiteral("the new user has no password entry");
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
        return QString();
    }

    QString name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    // The recorder, where this user can run it.
    QString program() const { return m_program; }
    QString folder() const { return m_folder->path(); }

    // The command run as this user, through setpriv.
    QStringList asUser(const QStringList &command) const
    {
        return QStringList { QStringLiteral("--reuid=%1").arg(m_uid), QStringLiteral("--regid=%1").arg(m_gid),
                             QStringLiteral("--clear-groups") }
            + command;
    }

    // The environment with every sanitizer suppression file replaced by a copy this user can read
    // (a sanitizer that cannot read its suppressions ends the program).
    QProcessEnvironment environment(QProcessEnvironment environment) const
    {
        for (const QString &variable : { QStringLiteral("ASAN_OPTIONS"), QStringLiteral("LSAN_OPTIONS"),
                                         QStringLiteral("UBSAN_OPTIONS"), QStringLiteral("TSAN_OPTIONS") }) {
            QStringList options = environment.value(variable).split(QLatin1Char(':'), Qt::SkipEmptyParts);
            for (QString &option : options) {
                if (!option.startsWith(QLatin1String("suppressions=")))
                    continue;
                const QString original = option.mid(int(strlen("suppressions=")));
                const QString copy = m_folder->filePath(variable + QLatin1Char('-') + QFileInfo(original).fileName());
                QFile::remove(copy);
                QFile::copy(original, copy);
                QFile::setPermissions(copy, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
                option = QStringLiteral("suppressions=") + copy;
            }
            if (environment.contains(variable))
                environment.insert(variable, options.join(QLatin1Char(':')));
        }
        return environment;
    }

    // Runs the command as this user, from "/", to its end.
    ServiceTest::Result run(const QStringList &command, const QProcessEnvironment &environment) const
    {
        return ServiceTest::run(QStringLiteral("setpriv"), asUser(command), this->environment(environment),
                                QStringLiteral("/"));
    }

private:
    Q_DISABLE_COPY(ThrowawayUser)
    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_program;
    QString m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};
