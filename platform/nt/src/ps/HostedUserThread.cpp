// User-mode threads whose code runs in another host process: the calling host thread becomes a thread of the
// process, and the user APCs it is given are handed out rather than called.
#include "Kernel.h"

#include <sim/User.h>
#include <sim/Verifier.h>

namespace ntos {
PETHREAD CreateThreadObject(PEPROCESS process, bool system);
void SetCurrentThread(PETHREAD thread);
void EndThread(PETHREAD t, NTSTATUS status);
} // namespace ntos

using namespace ntos;

namespace sim {

HostedUserThread::HostedUserThread(UserProcess& process, std::function<void(const UserApc&)> sink)
    : m_Thread(CreateThreadObject(process.Process(), false)) {
    m_Thread->Tcb.PreviousMode = UserMode;
    m_Sink = [sink = std::move(sink)](PVOID routine, PVOID context, PVOID argument1, PVOID argument2) {
        sink(UserApc{routine, context, argument1, argument2});
    };
    m_Thread->UserApcSink = &m_Sink;
    SetCurrentThread(m_Thread);
}

HostedUserThread::~HostedUserThread() {
    if (m_Thread->Tcb.Irql != PASSIVE_LEVEL)
        Stop(IRQL_NOT_LESS_OR_EQUAL, m_Thread->Tcb.Irql, "hosted user thread ended above PASSIVE_LEVEL");
    // The thread object may outlive this host (others hold references); the sink goes with the host.
    m_Thread->UserApcSink = nullptr;
    EndThread(m_Thread, STATUS_SUCCESS);
}

void HostedUserThread::Alert() {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    m_Thread->Alerted = true;
    SignalChanged(d);
}

void HostedUserThread::Terminate() {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    m_Thread->Terminating = true;
    SignalChanged(d);
}

} // namespace sim
