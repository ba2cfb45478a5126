// Calls the service's start() once the event loop runs.
#include "QtServiceStarter.h"

#include "QtServiceBasePrivate.h"

QtServiceStarter::QtServiceStarter(QtServiceBasePrivate *service)
    : m_service(service)
{
}

void QtServiceStarter::slotStart()
{
    m_service->startService();
}
