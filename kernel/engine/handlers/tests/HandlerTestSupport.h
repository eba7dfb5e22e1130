// Fixtures of the handler tests: a machine running the bus double and the engine driver, user-mode callers
// of the control device building requests as the control library does, the volume device read from user
// mode, and nothing of a volume left behind at the end (pool, pages).
#pragma once

#include "CheckerTools.h"
#include "EngineProtocol.h"

#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/Pool.h>
#include <sim/Process.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <atomic>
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

// A handle on the control device opened by the calling user-mode thread.
struct EngineClient {
    HANDLE Handle = nullptr;
    NTSTATUS OpenStatus = STATUS_UNSUCCESSFUL;

    EngineClient() {
        UNICODE_STRING name = RTL_CONSTANT_STRING(MEMV_CONTROL_LINK_NAME);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        OpenStatus =
            NtCreateFile(&Handle, GENERIC_READ | GENERIC_WRITE, &attributes, &iosb, nullptr, 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        EXPECT_EQ(OpenStatus, STATUS_SUCCESS);
    }
    ~EngineClient() {
        if (NT_SUCCESS(OpenStatus)) NtClose(Handle);
    }
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    NTSTATUS Send(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                  ULONG_PTR* returned = nullptr) {
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = NtDeviceIoControlFile(Handle, nullptr, nullptr, nullptr, &iosb, code,
                                                const_cast<void*>(input), inputLength, output, outputLength);
        if (returned) *returned = iosb.Information;
        return status;
    }
    NTSTATUS Send(ULONG code, const std::vector<uint8_t>& input, void* output = nullptr, ULONG outputLength = 0,
                  ULONG_PTR* returned = nullptr) {
        return Send(code, input.empty() ? nullptr : input.data(), (ULONG)input.size(), output, outputLength, returned);
    }

    // The create and mount requests: the request succeeds with the 16 bytes of its MountResult.
    MountResult Mount(ULONG code, const std::vector<uint8_t>& input) {
        MountResult result{0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu};
        ULONG_PTR returned = 0;
        EXPECT_EQ(Send(code, input, &result, sizeof(result), &returned), STATUS_SUCCESS);
        EXPECT_EQ(returned, sizeof(result));
        return result;
    }
    MountResult CreateVolume(const std::vector<uint8_t>& input) {
        return Mount(IOCTL_MEMV_CREATE_MEMORY_VOLUME, input);
    }

    NTSTATUS Unmount(uint64_t handle, bool force, bool wipe) {
        UnmountRequest request{handle, (uint8_t)force, (uint8_t)wipe};
        return Send(IOCTL_MEMV_UNMOUNT, &request, sizeof(request), nullptr, 0);
    }

    // The volume list, probed for its size first; asked again when volumes came meanwhile.
    std::vector<uint64_t> Volumes() {
        for (;;) {
            ULONG_PTR needed = 0;
            EXPECT_EQ(Send(IOCTL_MEMV_GET_VOLUMES, nullptr, 0, nullptr, 0, &needed), STATUS_SUCCESS);
            std::vector<uint64_t> handles(needed / 8);
            if (!needed) return handles;
            ULONG_PTR returned = 0;
            NTSTATUS status = Send(IOCTL_MEMV_GET_VOLUMES, nullptr, 0, handles.data(), (ULONG)needed, &returned);
            if (status == STATUS_BUFFER_TOO_SMALL) continue;
            EXPECT_EQ(status, STATUS_SUCCESS);
            handles.resize(returned / 8);
            return handles;
        }
    }

    NTSTATUS Query(uint64_t handle, VolumeInfoReply* reply) {
        return Send(IOCTL_MEMV_QUERY_VOLUME, &handle, sizeof(handle), reply, sizeof(*reply));
    }

    // A CountedString reply (device name, image path), read with a size probe first.
    NTSTATUS String(ULONG code, uint64_t handle, std::u16string* text) {
        ULONG_PTR needed = 0;
        NTSTATUS status = Send(code, &handle, sizeof(handle), nullptr, 0, &needed);
        text->clear();
        if (!NT_SUCCESS(status) || needed == 0) return status;
        std::vector<uint8_t> reply(needed);
        ULONG_PTR returned = 0;
        status = Send(code, &handle, sizeof(handle), reply.data(), (ULONG)needed, &returned);
        if (!NT_SUCCESS(status)) return status;
        EXPECT_EQ(returned, needed);
        uint16_t length;
        std::memcpy(&length, reply.data(), 2);
        EXPECT_EQ(length + 2u, needed);
        text->assign(reinterpret_cast<const char16_t*>(reply.data() + 2), length / 2);
        return status;
    }
};

// Request records with their variable parts, as the control library builds them.
template <typename Record>
std::vector<uint8_t> Bytes(const Record& record) {
    std::vector<uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}
inline void Append(std::vector<uint8_t>& bytes, const void* data, size_t length) {
    bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}

struct VolumeShape {
    uint64_t Size = 16 * MiB;
    uint32_t MountFlags = MEMV_MOUNT_MEMORY;
    uint32_t FileSystem = FILE_SYSTEM_NONE;
    std::string Label;
    std::u16string ImagePath;
    uint32_t FormatOptions = 0;
    uint32_t Node = 0;
};

inline std::vector<uint8_t> CreateVolumeInput(const VolumeShape& shape) {
    CreateVolumeRequest request{shape.Size,
                                shape.MountFlags,
                                shape.Node,
                                shape.FileSystem,
                                shape.FormatOptions,
                                (uint16_t)shape.Label.size(),
                                (uint16_t)(shape.ImagePath.size() * 2)};
    std::vector<uint8_t> bytes = Bytes(request);
    Append(bytes, shape.ImagePath.data(), shape.ImagePath.size() * 2);
    Append(bytes, shape.Label.data(), shape.Label.size());
    Append(bytes, "\0\0", 2);
    return bytes;
}

struct ImageShape {
    uint8_t Kind = IMAGE_KIND_VOLUME;
    uint64_t Size = 16 * MiB;
    bool Overwrite = false;
    uint32_t FileSystem = FILE_SYSTEM_FAT;
    std::string Label;
};

inline std::vector<uint8_t> CreateImageInput(const ImageShape& shape, const std::u16string& path) {
    CreateImageRequest request{shape.Kind,
                               shape.Size,
                               (uint8_t)shape.Overwrite,
                               shape.FileSystem,
                               (uint16_t)shape.Label.size(),
                               (uint16_t)(path.size() * 2)};
    std::vector<uint8_t> bytes = Bytes(request);
    Append(bytes, path.data(), path.size() * 2);
    Append(bytes, shape.Label.data(), shape.Label.size());
    return bytes;
}

inline std::vector<uint8_t> MountImageInput(uint32_t mountFlags, const std::u16string& path) {
    std::vector<uint8_t> bytes = Bytes(MountImageRequest{mountFlags, (uint16_t)(path.size() * 2)});
    Append(bytes, path.data(), path.size() * 2);
    Append(bytes, "\0\0", 2);
    return bytes;
}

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

// The volume device opened by name from the calling user-mode thread.
inline NTSTATUS OpenVolumeDevice(const std::u16string& name, ACCESS_MASK access, HANDLE* handle) {
    UNICODE_STRING text = Counted(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    return NtCreateFile(handle, access | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

inline NTSTATUS ReadAt(HANDLE handle, void* buffer, ULONG length, uint64_t offset, ULONG_PTR* count = nullptr) {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    NTSTATUS status = NtReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, length, &at, nullptr);
    if (count) *count = iosb.Information;
    return status;
}

inline NTSTATUS WriteAt(HANDLE handle, const void* buffer, ULONG length, uint64_t offset) {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    return NtWriteFile(handle, nullptr, nullptr, nullptr, &iosb, const_cast<void*>(buffer), length, &at, nullptr);
}

// Copies every sector of an open volume device into a host file.
inline void CopyVolumeToFile(HANDLE volume, uint64_t size, const std::string& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1 * MiB);
    for (uint64_t offset = 0; offset < size; offset += chunk.size()) {
        ULONG length = (ULONG)std::min<uint64_t>(chunk.size(), size - offset);
        ULONG_PTR count = 0;
        ASSERT_EQ(ReadAt(volume, chunk.data(), length, offset, &count), STATUS_SUCCESS) << "at " << offset;
        ASSERT_EQ(count, length);
        out.write(chunk.data(), length);
    }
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
