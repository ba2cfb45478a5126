// TovanaService: the helper's service; starting it opens the two WebSocket listeners.
#ifndef TOVANASERVICE_H
#define TOVANASERVICE_H

#include "QtService.h"
#include "TovanaAgentApplication.h"

#include <QApplication>

class TovanaService : public QtService<QApplication>
{
public:
    TovanaService(int argc, char **argv);
    ~TovanaService() override;

    bool debugMode() const { return m_bDebug; }

protected:
    void start() override;
    void stop() override;
    // Selects Qt's offscreen platform when no display server is reachable.
    void createApplication(int &argc, char **argv) override;

private:
    bool m_bDebug;
    TovanaAgentApplication m_agentApplication;
};

#endif // TOVANASERVICE_H
