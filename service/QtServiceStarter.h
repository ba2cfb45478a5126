// Calls the service's start() from inside the event loop, scheduled by a zero-time single shot.
#pragma once

#include <QObject>

class QtServiceBasePrivate;

class QtServiceStarter : public QObject
{
    Q_OBJECT
public:
    explicit QtServiceStarter(QtServiceBasePrivate *service);

public Q_SLOTS:
    void slotStart();

private:
    QtServiceBasePrivate *m_service;
};
