// QAgentThread: runs one agent's service loop on its own thread.
#ifndef QAGENTTHREAD_H
#define QAGENTTHREAD_H

#include <QThread>

class TovanaAgent;

class QAgentThread : public QThread
{
public:
    explicit QAgentThread(TovanaAgent *agent = nullptr);
    ~QAgentThread() override;

    void setAgent(TovanaAgent *agent);

protected:
    void run() override;

private:
    TovanaAgent *m_pAgent; // not owned
};

#endif // QAGENTTHREAD_H
