// Fixtures of the handler tests: a machine running the bus double and the engine driver, user-mode callers
// of the control device building requests as the control library does, the volume device read from user
// mode, and nothing of a volume left behind at the end (pool, pages).
#pragma once

#include "CheckerTools.h"
#include "DeviceCalls.h"
#include "EngineClient.h"
#include "EngineProtocol.h"
#include "EngineRequests.h"
#include "VolumeCopy.h"

#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/Pool.h>
#include <sim/Process.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024 * 1024;

inline sim::UserIdentity Identity(const char* name, bool administrator = false) {
    sim::UserIdentity identity;
    identity.UserName = name;
    identity.Administrator = administrator;
    return identity;
}

inline UNICODE_STRING Counted(const std::u16string& text) {
    return {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWCHAR>(text.c_str())};
}

// A handle on the control device opened by the calling user-mode thread (the engine client's); the answers
// every test relies on are checked here.
struct EngineClient : engineclient::EngineClient {
    EngineClient() { EXPECT_EQ(OpenStatus, STATUS_SUCCESS); }

    // The create and mount requests: the request succeeds with the 16 bytes of its MountResult.
    MountResult Mount(ULONG code, const std::vector<uint8_t>& input) {
        MountResult result{0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu};
        ULONG_PTR returned = 0;
        EXPECT_EQ(engineclient::EngineClient::Mount(code, input, &result, &returned), STATUS_SUCCESS);
        EXPECT_EQ(returned, sizeof(result));
        return result;
    }
    MountResult CreateVolume(const std::vector<uint8_t>& input) {
        return Mount(IOCTL_MEMV_CREATE_MEMORY_VOLUME, input);
    }

    // A new image file made by the engine, then loaded into a new RAM volume of its size.
    MountResult LoadNewImage(const engineclient::ImageRequest& image, const std::u16string& path,
                             uint32_t mountFlags = 0) {
        uint32_t out = 0;
        EXPECT_EQ(Send(IOCTL_MEMV_CREATE_IMAGE, engineclient::CreateImageInput(image, path), &out, 4), STATUS_SUCCESS);
        engineclient::VolumeRequest volume; // of the image's size
        volume.MountFlags |= mountFlags;
        volume.ImagePath = path;
        return CreateVolume(engineclient::CreateVolumeInput(volume));
    }

    std::vector<uint64_t> Volumes() {
        std::vector<uint64_t> handles;
        EXPECT_EQ(engineclient::EngineClient::Volumes(&handles), STATUS_SUCCESS);
        return handles;
    }
};

// Request records with their variable parts, as the control library builds them (16 MiB and FAT unless a
// test says otherwise).
using engineclient::Append;
using engineclient::Bytes;
using engineclient::CreateImageInput;
using engineclient::CreateVolumeInput;
using engineclient::MountImageInput;

struct VolumeShape : engineclient::VolumeRequest {
    VolumeShape() : engineclient::VolumeRequest{16 * MiB} {}
};

struct ImageShape : engineclient::ImageRequest {
    ImageShape() {
        Size = 16 * MiB;
        FileSystem = FILE_SYSTEM_FAT;
    }
};

// A user thread of a process on its own host thread, so that the test can drive the clock meanwhile.
class UserThread {
public:
    UserThread(sim::UserProcess& process, std::function<void()> body)
        : m_Host([this, &process, body] {
              process.Run(body);
              m_Done = true;
          }) {}
    ~UserThread() { Join(); }
    // Moves the clock on until the thread's body has returned.
    void FinishWithClock(uint64_t stepMs) {
        while (!m_Done) {
            sim::WaitForIdle();
            sim::AdvanceClockMs(stepMs);
        }
        Join();
    }
    void Join() {
        if (m_Host.joinable()) m_Host.join();
    }

private:
    std::atomic<bool> m_Done{false};
    std::thread m_Host;
};

// The volume device opened by name, read and written from the calling user-mode thread.
using engineclient::OpenDevice;
using engineclient::ReadAt;
using engineclient::WriteAt;

// Copies every sector of an open volume device into a host file.
inline void CopyVolumeToFile(HANDLE volume, uint64_t size, const std::string& file) {
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr) << file;
    std::string error;
    bool copied = engineclient::CopyVolume(volume, size, out, &error);
    std::fclose(out);
    ASSERT_TRUE(copied) << error;
}

// The independent checker of a file system code: exit code 0 when the file holds a clean file system.
inline CommandResult CheckFileSystem(uint32_t fileSystem, const std::string& file) {
    switch (fileSystem & FILE_SYSTEM_CODE_MASK) {
    case FILE_SYSTEM_FAT:
    case FILE_SYSTEM_FAT32: return RunCommand("fsck.fat -n " + Quote(file));
    case FILE_SYSTEM_EXFAT: return RunCommand("fsck.exfat -n " + Quote(file));
    case FILE_SYSTEM_NTFS: return RunCommand("ntfsfix -n " + Quote(file));
    default: return {-1, "no checker"};
    }
}

inline std::map<std::string, std::string> Probe(const std::string& file) {
    return ParseExport(RunCommand("blkid -p -o export " + Quote(file)).Output);
}

// The engine's per-volume blocks (lookaside caches excepted, which keep freed blocks for reuse).
inline std::set<const void*> EngineBlocks() {
    std::set<const void*> blocks;
    for (const char* prefix : {"X", "V", "Mdl"}) {
        for (const auto& block : sim::LivePoolBlocks(prefix)) {
            std::string tag = sim::TagText(block.Tag);
            if (tag == "Xvld" || tag == "Xmmh" || tag == "Xmdh") continue;
            blocks.insert(block.Address);
        }
    }
    return blocks;
}

// A machine with the bus double and the engine driver loaded, as they start at boot; the images folder on
// the folder of the user "alice" on drive C:. A test leaves no volume, no block it made and no page behind.
class EngineDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        RequireCheckers();
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(FAKE_BUS_DRIVER, u"MEMDPort"), STATUS_SUCCESS);
        ASSERT_EQ(machine_->LoadDriver(ENGINE_DRIVER, u"MEMVEngine"), STATUS_SUCCESS);
        Images = fs::path(sim::HostDriveFolder('C')) / "Users" / "alice" / "images";
        fs::create_directories(Images);
        sim::WaitForIdle();
        baseline_ = EngineBlocks();
    }

    void TearDown() override {
        Settle();
        sim::ClearPoolFaults();
        std::ostringstream left;
        std::set<const void*> now = EngineBlocks();
        for (const auto& block : sim::LivePoolBlocks()) {
            if (now.count(block.Address) && !baseline_.count(block.Address)) {
                left << " '" << sim::TagText(block.Tag) << "' " << block.Size;
            }
        }
        EXPECT_EQ(left.str(), "") << "pool left behind";
        EXPECT_EQ(sim::AllocatedPages(), 0u) << "RAM pages left behind";
        machine_->Shutdown();
        machine_.reset();
    }

    // Lets housekeeping destroy the volumes whose unmount was carried out: its 100 ms passes are driven by
    // the clock until no volume record and no RAM page is left (a volume still in use stays, and the test
    // finds it), for at most a few seconds of the machine's time.
    static void Settle() {
        for (int pass = 0; pass < 50; pass++) {
            sim::WaitForIdle();
            if (sim::LivePoolBlocks("VVol").empty() && sim::AllocatedPages() == 0) return;
            sim::AdvanceClockMs(100);
        }
    }

    // The NT path of a file in the images folder, and the host file behind it.
    static std::u16string ImagePath(const std::string& name) {
        std::string text = "\\??\\C:\\Users\\alice\\images\\" + name;
        return std::u16string(text.begin(), text.end());
    }
    fs::path HostImage(const std::string& name) const { return Images / name; }

    fs::path Images;
    TemporaryFolder Scratch;

private:
    std::unique_ptr<sim::Machine> machine_;
    std::set<const void*> baseline_;
};
