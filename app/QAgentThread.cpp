// QAgentThread: the thread whose only work is one agent's service loop.
#include "QAgentThread.h"
#include "TovanaAgent.h"

QAgentThread::QAgentThread(TovanaAgent *agent)
    : m_pAgent(agent)
{
}

QAgentThread::~QAgentThread()
{
    // A thread object is deleted only after its loop has returned; wait() makes that explicit.
    wait();
}

void QAgentThread::setAgent(TovanaAgent *agent)
{
    m_pAgent = agent;
}

void QAgentThread::run()
{
    if (m_pAgent)
        m_pAgent->process();
}
