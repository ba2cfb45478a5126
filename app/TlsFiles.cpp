// TlsFiles: chooses between the TLS pair next to the executable and the user's own pair.
#include "TlsFiles.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kCertificateName = "/server.crt";
const char *const kKeyName = "/server.key";

} // namespace

TlsFiles::TlsFiles(const QString &folder, Origin origin)
    : m_certificateFile(folder + QLatin1String(kCertificateName))
    , m_keyFile(folder + QLatin1String(kKeyName))
    , m_origin(origin)
{
}

TlsFiles TlsFiles::locate(const QString &appFolder, const QString &userFolder)
{
    const TlsFiles installed(appFolder, NextToExecutable);
    if (QFileInfo::exists(installed.m_certificateFile) || QFileInfo::exists(installed.m_keyFile))
        return installed;
    const TlsFiles user(userFolder, UserFolder);
    if (!QFileInfo::exists(user.m_certificateFile) || !QFileInfo::exists(user.m_keyFile))
        return installed;
    if (!isPrivateFile(user.m_keyFile)) {
        // An unencrypted key that others can read (or that belongs to someone else) is not used.
        qDebug() << "TlsFiles: not private, not used:" << user.m_keyFile;
        return installed;
    }
    return user;
}

QString TlsFiles::userFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/tls");
}

bool TlsFiles::isPrivateFile(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}
