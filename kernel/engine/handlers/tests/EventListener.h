// A registered client of the engine's events: a user thread of a process that registers itself and then
// sleeps alertably, as the control library's event thread does, recording each event's volume and code.
#pragma once

#include "HandlerTestSupport.h"

#include <atomic>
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
    ~EventListener() { Stop(); }
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    // Wakes the listener by the clock if it still waits, and joins it.
    void Stop() {
        if (!m_Host.joinable()) return;
        m_Stop = true;
        sim::WaitForIdle();
        sim::AdvanceClock(36000000000ull);
        m_Host.join();
    }
    NTSTATUS Registered() const { return m_Registered; }

    // Every event recorded so far, in order.
    static std::vector<Event> All() {
        std::lock_guard<std::mutex> guard(s_Lock);
        return s_Events;
    }
    // The codes of one volume's events so far, once the APCs queued until now have run.
    static std::vector<ULONG> Of(uint64_t handle) {
        sim::WaitForIdle();
        std::lock_guard<std::mutex> guard(s_Lock);
        std::vector<ULONG> codes;
        for (const auto& [volume, code] : s_Events) {
            if (volume == handle) codes.push_back(code);
        }
        return codes;
    }

private:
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
    std::atomic<bool> m_Ready{false};
    std::atomic<bool> m_Stop{false};
    NTSTATUS m_Registered = STATUS_UNSUCCESSFUL;
};
