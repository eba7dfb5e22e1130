// A registered client of the engine's events: a user thread of a process that registers itself and then
// sleeps alertably, as the control library's event thread does, recording each event's volume and code.
// The engine queues an event's APC before its request returns, but the listener runs it later, on its own
// thread: the test reads the events once the listener ran every APC queued to it until then.
#pragma once

#include "HandlerTestSupport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class EventListener {
public:
    using Event = std::pair<uint64_t, ULONG>; // the volume's handle and the MEMV_EVENT_* code

    // Forgets the events of earlier listeners and registers. The thread unregisters once Expected events
    // have come, or when it is stopped.
    explicit EventListener(sim::UserProcess& process, size_t expected = SIZE_MAX) {
        {
            std::lock_guard<std::mutex> guard(s_Lock);
            s_Events.clear();
        }
        m_Host = std::thread([this, &process, expected] {
            process.Run([this, expected] {
                m_Thread = PsGetCurrentThread();
                ObReferenceObject(m_Thread); // for the APCs of Drain, until the listener is destroyed
                EngineClient client;
                NotifyRegistration registration{(uint64_t)(ULONG_PTR)NtCurrentThread(), (uint64_t)(ULONG_PTR)Record};
                m_Registered = client.Send(IOCTL_MEMV_REGISTER_NOTIFY, &registration, sizeof(registration), nullptr, 0);
                m_Ready = true;
                LARGE_INTEGER hour;
                hour.QuadPart = -36000000000LL;
                while (Count() < expected && !m_Stop) NtDelayExecution(TRUE, &hour);
                registration.ApcRoutine = 0;
                client.Send(IOCTL_MEMV_REGISTER_NOTIFY, &registration, sizeof(registration), nullptr, 0);
            });
        });
        while (!m_Ready) std::this_thread::yield();
    }
    ~EventListener() {
        Stop();
        if (m_Thread) ObDereferenceObject(m_Thread);
    }
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    // Lets the listener run the events queued until now, then ends its wait by an APC (one queued before the
    // wait began ends it at once) and joins it.
    void Stop() {
        if (!m_Host.joinable()) return;
        Settle();
        m_Stop = true;
        Drain();
        m_Host.join();
    }
    NTSTATUS Registered() const { return m_Registered; }

    // Every event recorded so far, in order, once the work in progress and the APCs it queued have run.
    std::vector<Event> All() {
        Settle();
        std::lock_guard<std::mutex> guard(s_Lock);
        return s_Events;
    }
    // The codes of one volume's events, as All.
    std::vector<ULONG> Of(uint64_t handle) {
        std::vector<ULONG> codes;
        for (const auto& [volume, code] : All()) {
            if (volume == handle) codes.push_back(code);
        }
        return codes;
    }

private:
    // A marker APC queued behind the events: a thread runs its user APCs in order, so once the marker ran
    // (or was run down, the thread ending), so had every event queued before it.
    struct Marker {
        KAPC Apc;
        std::mutex Lock;
        std::condition_variable Changed;
        bool Ran = false;

        static VOID KernelRoutine(PKAPC, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) {}
        static VOID NormalRoutine(PVOID context, PVOID, PVOID) { static_cast<Marker*>(context)->Done(); }
        static VOID RundownRoutine(PKAPC apc) { CONTAINING_RECORD(apc, Marker, Apc)->Done(); }
        void Done() {
            std::lock_guard<std::mutex> guard(Lock);
            Ran = true;
            Changed.notify_all();
        }
        void Wait() {
            std::unique_lock<std::mutex> guard(Lock);
            Changed.wait(guard, [this] { return Ran; });
        }
    };

    // Waits until the listener thread has run every user APC queued to it so far.
    void Drain() {
        Marker marker;
        KeInitializeApc(&marker.Apc, reinterpret_cast<PRKTHREAD>(m_Thread), OriginalApcEnvironment,
                        Marker::KernelRoutine, Marker::RundownRoutine, Marker::NormalRoutine, UserMode, &marker);
        if (KeInsertQueueApc(&marker.Apc, nullptr, nullptr, 0)) marker.Wait(); // else the thread has ended
    }
    // Lets the machine's threads, work items and DPCs queue what they will, then lets the listener run it.
    void Settle() {
        sim::WaitForIdle();
        if (m_Host.joinable()) Drain();
    }

    static VOID Record(PVOID context, PVOID code, PVOID) {
        std::lock_guard<std::mutex> guard(s_Lock);
        s_Events.emplace_back((uint64_t)(ULONG_PTR)context, (ULONG)(ULONG_PTR)code);
    }
    static size_t Count() {
        std::lock_guard<std::mutex> guard(s_Lock);
        return s_Events.size();
    }

    static inline std::mutex s_Lock;
    static inline std::vector<Event> s_Events;

    std::thread m_Host;
    PETHREAD m_Thread = nullptr;
    std::atomic<bool> m_Ready{false};
    std::atomic<bool> m_Stop{false};
    NTSTATUS m_Registered = STATUS_UNSUCCESSFUL;
};
