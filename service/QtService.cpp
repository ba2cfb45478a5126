// The service base: name corrections, accessors and the command-line dispatch of exec().
#include "QtService.h"

#include "QtServiceBasePrivate.h"
#include "QtServiceSysPrivate.h"

#include <QtGlobal>

namespace {

// A longer name keeps its first 255 characters, and a warning is printed, but the service still
// goes ahead with the shortened name.
const int MaxNameLength = 255;

// Both checks only warn and adjust, and neither rejects the name. Truncation runs first, so a
// backslash that lies only beyond character 255 is cut away before the second check and causes no
// second warning.
QString correctedServiceName(const QString &name)
{
    QString corrected = name;
    if (corrected.size() > MaxNameLength) {
        qWarning("QtService: 'name' is longer than %d characters.", MaxNameLength);
        corrected.truncate(MaxNameLength);
    }
    if (corrected.contains(QLatin1Char('\\'))) {
        qWarning("QtService: 'name' contains backslashes '\\'.");
        // Replaced rather than removed, so the length stays the same.
        corrected.replace(QLatin1Char('\\'), QChar(0));
    }
    return corrected;
}

// The options at index 1, examined in this order; the first match decides.
struct Option
{
    const char *shortForm;
    const char *longForm;
    // The private part's member that handles this option; whatever it returns becomes exec()'s
    // result, and so the process exit code.
    int (QtServiceBasePrivate::*arm)();
};

// Only argument 1 is compared, and the comparison is exact and case-sensitive. "-I", "--install"
// or an option in a later position matches nothing and falls through to the service-run or
// detached-start path.
const Option Options[] = {
    { "-i", "-install", &QtServiceBasePrivate::execInstall },
    { "-u", "-uninstall", &QtServiceBasePrivate::execUninstall },
    { "-v", "-version", &QtServiceBasePrivate::execVersion },
    { "-e", "-exec", &QtServiceBasePrivate::execForeground },
    { "-t", "-terminate", &QtServiceBasePrivate::execTerminate },
    { "-p", "-pause", &QtServiceBasePrivate::execPause },
    { "-r", "-resume", &QtServiceBasePrivate::execResume },
    { "-c", "-command", &QtServiceBasePrivate::execCommand },
    { "-h", "-help", &QtServiceBasePrivate::execHelp },
};

} // namespace

// The instance pointer is set before the private part is built. Argument 0, the program path, is
// kept, because the executable path and the help text are derived from it.
QtServiceBase::QtServiceBase(int argc, char **argv, const QString &name)
{
    QtServiceBasePrivate::instance = this;
    d.reset(new QtServiceBasePrivate(this, correctedServiceName(name)));
    for (int i = 0; i < argc; ++i)
        d->m_arguments.append(QString::fromLocal8Bit(argv[i]));
}

// The private part is torn down while instance still points here; only afterwards is instance
// cleared.
QtServiceBase::~QtServiceBase()
{
    d.reset();
    QtServiceBasePrivate::instance = nullptr;
}

QtServiceBase *QtServiceBase::instance()
{
    return QtServiceBasePrivate::instance;
}

QString QtServiceBase::serviceName() const
{
    return d->m_controller.serviceName();
}

void QtServiceBase::setServiceDescription(const QString &description)
{
    d->m_description = description;
}

QString QtServiceBase::serviceDescription() const
{
    return d->m_description;
}

// The flags are passed on at once only while the control-socket server exists. Otherwise they are
// stored, and sysInit hands them to the server when it creates it.
void QtServiceBase::setServiceFlags(ServiceFlags flags)
{
    if (d->m_flags == flags)
        return;
    d->m_flags = flags;
    if (d->m_sysd)
        d->m_sysd->setServiceFlags(flags);
}

QtServiceBase::ServiceFlags QtServiceBase::serviceFlags() const
{
    return d->m_flags;
}

void QtServiceBase::logMessage(const QString &message, MessageType type, int id, uint category,
                               const QByteArray &data)
{
    Q_UNUSED(id)
    Q_UNUSED(category)
    Q_UNUSED(data)
    if (d->m_sysd)
        d->m_sysd->logMessage(serviceName(), message, type);
}

// For example, "prog -t" runs execTerminate. "prog" alone starts a detached copy with the same
// trailing arguments and QTSERVICE_RUN set; those arguments match no option here, so the copy
// reaches the run below.
int QtServiceBase::exec()
{
    if (d->m_arguments.size() > 1) {
        const QString option = d->m_arguments.at(1);
        for (const Option &candidate : Options) {
            if (option == QLatin1String(candidate.shortForm)
                || option == QLatin1String(candidate.longForm))
                return (d.get()->*candidate.arm)();
        }
    }
    // Set to any value, also the empty one: this is the detached service process.
    if (qEnvironmentVariableIsSet("QTSERVICE_RUN"))
        return d->execServiceRun();
    return d->execDetachedStart();
}

// The default does nothing, so a service that does not override stop() ignores the request.
void QtServiceBase::stop()
{
}

void QtServiceBase::pause()
{
}

void QtServiceBase::resume()
{
}

void QtServiceBase::processCommand(int code)
{
    Q_UNUSED(code)
}
