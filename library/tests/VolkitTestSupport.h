// Fixtures of the control library's tests: a machine running the bus stand-in and the engine driver, the
// user's program (a process of alice) in which the library runs, the events its callback saw, and other
// programs acting through the engine client meanwhile.
#pragma once

#include <sim/Machine.h>
#include <sim/Pool.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <wdm.h>

#include "DeviceCalls.h"
#include "EngineClient.h"
#include "EngineRequests.h"
#include "Volkit.h"

#include <win32sim/Win32Controls.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024 * 1024;

inline const sim::UserIdentity kAlice{"alice", false, 2, {0x7001, 0}};
inline const sim::UserIdentity kBob{"bob", false, 3, {0x7002, 0}};
inline const sim::UserIdentity kAdmin{"ann", true, 2, {0x7003, 0}};

struct SeenEvent {
    uint64_t Handle;
    uint32_t Code;
    bool operator==(const SeenEvent&) const = default;
};

// The events the library's callbacks were called with, in order.
class EventLog {
public:
    static EventLog& Of() {
        static EventLog log;
        return log;
    }
    void Add(uint64_t handle, uint32_t code) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Events.push_back({handle, code});
        m_Changed.notify_all();
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Events.clear();
    }
    std::vector<SeenEvent> Events() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Events;
    }
    // Waits (in real time, at most 10 s) until the predicate holds for the events seen.
    bool WaitFor(const std::function<bool(const std::vector<SeenEvent>&)>& done) {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return done(m_Events); });
    }
    bool WaitForCount(size_t count) {
        return WaitFor([count](const std::vector<SeenEvent>& events) { return events.size() >= count; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<SeenEvent> m_Events;
};

inline void RecordEvent(uint64_t handle, uint32_t code) { EventLog::Of().Add(handle, code); }

// A call an export must refuse, and the error it reports.
struct ArgumentCase {
    const char* Name;
    std::function<uint8_t()> Call;
    DWORD Error;
};

inline std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A machine with the bus stand-in and the engine loaded, and the user's program in which the library
// runs. The program tears the library down before it ends; no volume is left behind.
class VolkitTest : public ::testing::Test {
protected:
    explicit VolkitTest(bool withEngine = true) : m_WithEngine(withEngine) {}

    void SetUp() override {
        m_Machine = std::make_unique<sim::Machine>();
        if (m_WithEngine) {
            ASSERT_EQ(LoadEngine(), STATUS_SUCCESS);
        }
        Images = fs::path(sim::HostDriveFolder('C')) / "Users" / "alice" / "images";
        fs::create_directories(Images);
        sim::WaitForIdle();
        EventLog::Of().Clear();
        win32sim::ClearBroadcasts();
        m_App = std::make_unique<sim::UserProcess>("app.exe", kAlice);
    }

    void TearDown() override {
        win32sim::FailHeapAllocations(nullptr);
        win32sim::SetBroadcastResult(nullptr);
        if (m_App) InApp([] { VolkitInitialize(nullptr); });
        m_App.reset();
        if (m_EngineLoaded) {
            // Whatever a test left is unmounted by the machine's own account.
            sim::UserProcess system("cleanup.exe", sim::SystemUser());
            system.Run([] {
                engineclient::EngineClient engine;
                std::vector<uint64_t> volumes;
                if (NT_SUCCESS(engine.Volumes(&volumes))) {
                    for (uint64_t volume : volumes) engine.Unmount(volume, true, false);
                }
            });
            Settle();
            EXPECT_TRUE(sim::LivePoolBlocks("VVol").empty()) << "a volume was left behind";
        }
        m_Machine->Shutdown();
        m_Machine.reset();
    }

    NTSTATUS LoadDriver(const char* path, const std::u16string& service) {
        NTSTATUS status = m_Machine->LoadDriver(path, service);
        sim::WaitForIdle();
        return status;
    }

    // Starts the bus stand-in and the engine, as they start at boot.
    NTSTATUS LoadEngine() {
        NTSTATUS status = m_Machine->LoadDriver(FAKE_BUS_DRIVER, u"MEMDPort");
        if (NT_SUCCESS(status)) status = m_Machine->LoadDriver(ENGINE_DRIVER, u"MEMVEngine");
        m_EngineLoaded = NT_SUCCESS(status);
        sim::WaitForIdle();
        return status;
    }

    // Runs the body on a new user-mode thread of the user's program.
    void InApp(const std::function<void()>& body) { m_App->Run(body); }
    // The user's program's file as the machine names it (none by default).
    void SetAppPath(const std::u16string& path) { sim::SetProcessImagePath(m_App->Process(), path); }
    // Another program of the identity, for one step.
    static void AsProgram(const sim::UserIdentity& who, const std::function<void()>& body) {
        sim::UserProcess process("other.exe", who);
        process.Run(body);
    }

    // Lets housekeeping destroy the volumes whose unmount was carried out: waited for until no volume record is
    // left, for at most five seconds of the machine's time. A manual clock is moved on by housekeeping's 100 ms
    // passes; a real one (a test may have handed the clock back) moves by itself, and is waited for.
    static void Settle() {
        const ULONGLONG end = KeQueryInterruptTime() + 50 * 1000000ULL;
        for (;;) {
            sim::WaitForIdle();
            if (sim::LivePoolBlocks("VVol").empty() || KeQueryInterruptTime() >= end) return;
            sim::AdvanceClockMs(100);
        }
    }

    // A RAM volume of the calling thread's program through the library.
    static uint64_t CreateVolume(uint64_t size = 16 * MiB, uint32_t fileSystem = FILE_SYSTEM_FAT,
                                 uint32_t mountFlags = 0) {
        MountResult result{0xFFFFFFFFu, 0, 0xFFFFFFFFu};
        EXPECT_EQ(VolkitCreateMemoryVolumeEx(size, nullptr, mountFlags, 0, fileSystem, 0, "RAMDISK", &result), 1)
            << VolkitGetErrorCode();
        EXPECT_EQ(+result.NtStatus, 0u);
        EXPECT_EQ(+result.ImageStatus, 0u);
        return result.VolumeHandle;
    }

    // A volume of another program, made through the engine client.
    static uint64_t CreateVolumeAs(const sim::UserIdentity& who, uint32_t mountFlags = 0) {
        uint64_t handle = 0;
        AsProgram(who, [&] {
            engineclient::EngineClient engine;
            engineclient::VolumeRequest shape{1 * MiB};
            shape.MountFlags |= mountFlags;
            MountResult result{};
            EXPECT_EQ(engine.CreateVolume(engineclient::CreateVolumeInput(shape), &result), STATUS_SUCCESS);
            handle = result.VolumeHandle;
        });
        return handle;
    }

    static std::vector<uint64_t> Volumes() {
        uint32_t count = 0xFFFF;
        uint64_t* handles = nullptr;
        EXPECT_EQ(VolkitGetVolumes(&count, &handles), 1) << VolkitGetErrorCode();
        std::vector<uint64_t> out(handles, handles + (handles ? count : 0));
        VolkitFree(reinterpret_cast<void**>(&handles));
        return out;
    }

    // The DOS path of a file in the images folder of alice, and the host file behind it.
    static std::u16string ImagePath(const std::string& name) { return U16("C:\\Users\\alice\\images\\" + name); }
    fs::path HostImage(const std::string& name) const { return Images / name; }

    fs::path Images;
    sim::Machine& Machine() { return *m_Machine; }

private:
    bool m_WithEngine;
    bool m_EngineLoaded = false;
    std::unique_ptr<sim::Machine> m_Machine;
    std::unique_ptr<sim::UserProcess> m_App;
};
