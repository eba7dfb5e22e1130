// What the handlers refuse and how they answer: handles that name no volume, callers that do not own the
// volume, the size probe of the variable replies, unmounts that must wait or fail, letter requests not
// served yet and the deletion of stored definitions.
#include "HandlerTestSupport.h"

#include <algorithm>

namespace {

class HandlerErrors : public EngineDriverTest {
protected:
    void SetUp() override {
        EngineDriverTest::SetUp();
        alice_ = std::make_unique<sim::UserProcess>("alice.exe", Identity("alice"));
        bob_ = std::make_unique<sim::UserProcess>("bob.exe", Identity("bob"));
        admin_ = std::make_unique<sim::UserProcess>("admin.exe", Identity("admin", true));
    }
    void TearDown() override {
        alice_.reset();
        bob_.reset();
        admin_.reset();
        EngineDriverTest::TearDown();
    }

    // A formatted RAM volume of alice's; its handle and device name.
    uint64_t CreateVolume(std::u16string* device = nullptr) {
        uint64_t handle = 0;
        alice_->Run([&] {
            EngineClient engine;
            VolumeShape shape;
            shape.FileSystem = FILE_SYSTEM_FAT;
            MountResult result = engine.CreateVolume(CreateVolumeInput(shape));
            ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
            handle = result.VolumeHandle;
            if (device) {
                EXPECT_EQ(engine.String(IOCTL_MEMV_GET_DEVICE_NAME, handle, device), STATUS_SUCCESS);
            }
        });
        return handle;
    }

    void UnmountAsAlice(uint64_t handle) {
        alice_->Run([&] {
            EngineClient engine;
            EXPECT_EQ(engine.Unmount(handle, true, false), STATUS_SUCCESS);
        });
        Settle();
    }

    std::unique_ptr<sim::UserProcess> alice_, bob_, admin_;
};

std::vector<uint8_t> Properties(uint64_t handle, uint32_t set, uint32_t clear) {
    return Bytes(PropertiesRequest{handle, set, clear});
}

std::vector<uint8_t> Link(uint64_t handle, uint32_t kind) {
    LinkRequest request{};
    request.DriveLetter = u'R';
    request.LinkKind = kind;
    request.VolumeHandle = handle;
    request.Partition = MEMV_ALL_PARTITIONS;
    return Bytes(request);
}

TEST_F(HandlerErrors, HandlesThatNameNoVolume) {
    // The live volume exists first, so that the destroyed one's record cannot be reused for it.
    uint64_t live = CreateVolume();
    uint64_t stale = CreateVolume();
    UnmountAsAlice(stale);
    const uint64_t handles[] = {0, live ^ 0x10, stale};
    for (uint64_t handle : handles) {
        SCOPED_TRACE(handle == stale ? "a destroyed volume" : handle ? "an address no volume has" : "handle 0");
        const std::pair<ULONG, std::vector<uint8_t>> requests[] = {
            {IOCTL_MEMV_UNMOUNT, Bytes(UnmountRequest{handle, 1, 0})},
            {IOCTL_MEMV_GET_DEVICE_NAME, Bytes(handle)},
            {IOCTL_MEMV_QUERY_VOLUME, Bytes(handle)},
            {IOCTL_MEMV_GET_IMAGE_PATH, Bytes(handle)},
            {IOCTL_MEMV_SET_PROPERTIES, Properties(handle, 1, 0)},
            {IOCTL_MEMV_MANAGE_LETTERS, Link(handle, LINK_KIND_REMOVE)},
        };
        alice_->Run([&] {
            EngineClient engine;
            for (const auto& [code, input] : requests) {
                SCOPED_TRACE(code);
                VolumeInfoReply reply{};
                ULONG output = code == IOCTL_MEMV_QUERY_VOLUME ? sizeof(reply) : 0;
                EXPECT_EQ(engine.Send(code, input, output ? &reply : nullptr, output), STATUS_INVALID_HANDLE);
            }
        });
    }
    UnmountAsAlice(live);
}

// Requests that change or remove a volume belong to its creator, administrators and SYSTEM; reading its
// state is open to every caller of the control device.
TEST_F(HandlerErrors, OnlyTheOwnerChangesAVolume) {
    uint64_t handle = CreateVolume();
    struct Case {
        const char* Name;
        sim::UserProcess* Caller;
        ULONG Code;
        std::vector<uint8_t> Input;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"another user sets properties", bob_.get(), IOCTL_MEMV_SET_PROPERTIES, Properties(handle, 0x4, 0),
         STATUS_ACCESS_DENIED},
        {"another user removes the links", bob_.get(), IOCTL_MEMV_MANAGE_LETTERS, Link(handle, LINK_KIND_REMOVE),
         STATUS_ACCESS_DENIED},
        {"another user unmounts with force", bob_.get(), IOCTL_MEMV_UNMOUNT, Bytes(UnmountRequest{handle, 1, 1}),
         STATUS_ACCESS_DENIED},
        {"another user queries", bob_.get(), IOCTL_MEMV_QUERY_VOLUME, Bytes(handle), STATUS_SUCCESS},
        {"the creator sets and clears", alice_.get(), IOCTL_MEMV_SET_PROPERTIES, Properties(handle, 0x5, 0x4),
         STATUS_SUCCESS},
        {"an administrator sets", admin_.get(), IOCTL_MEMV_SET_PROPERTIES, Properties(handle, 0x100, 0),
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Caller->Run([&] {
            EngineClient engine;
            VolumeInfoReply reply{};
            ULONG output = c.Code == IOCTL_MEMV_QUERY_VOLUME ? sizeof(reply) : 0;
            EXPECT_EQ(engine.Send(c.Code, c.Input, output ? &reply : nullptr, output), c.Status);
        });
    }
    alice_->Run([&] {
        EngineClient engine;
        VolumeInfoReply info{};
        ASSERT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
        EXPECT_EQ(+info.Properties, 0x101u) << "set bits first, then the clear bits removed";
        EXPECT_TRUE(info.Flags & VOLUME_FLAG_ONLINE) << "the refused unmount changed nothing";
    });
    UnmountAsAlice(handle);
}

TEST_F(HandlerErrors, VariableRepliesFollowTheSizeProbe) {
    std::u16string device;
    uint64_t first = CreateVolume(&device);
    uint64_t second = CreateVolume();
    alice_->Run([&] {
        EngineClient engine;
        const ULONG name = (ULONG)(2 + device.size() * 2);
        struct Case {
            const char* Name;
            ULONG Code;
            std::vector<uint8_t> Input;
            ULONG Output;
            NTSTATUS Status;
            ULONG_PTR Returned;
        };
        const Case cases[] = {
            {"name, probe", IOCTL_MEMV_GET_DEVICE_NAME, Bytes(first), 0, STATUS_SUCCESS, name},
            {"name, short", IOCTL_MEMV_GET_DEVICE_NAME, Bytes(first), name - 1, STATUS_BUFFER_TOO_SMALL, 0},
            {"name, exact", IOCTL_MEMV_GET_DEVICE_NAME, Bytes(first), name, STATUS_SUCCESS, name},
            {"name, larger", IOCTL_MEMV_GET_DEVICE_NAME, Bytes(first), name + 10, STATUS_SUCCESS, name},
            {"volumes, probe", IOCTL_MEMV_GET_VOLUMES, {}, 0, STATUS_SUCCESS, 16},
            {"volumes, short", IOCTL_MEMV_GET_VOLUMES, {}, 8, STATUS_BUFFER_TOO_SMALL, 0},
            {"volumes, exact", IOCTL_MEMV_GET_VOLUMES, {}, 16, STATUS_SUCCESS, 16},
            {"image path of a RAM disk", IOCTL_MEMV_GET_IMAGE_PATH, Bytes(first), 64, STATUS_SUCCESS, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            std::vector<uint8_t> output(c.Output + 1, 0xEE);
            ULONG_PTR returned = 99;
            EXPECT_EQ(engine.Send(c.Code, c.Input, c.Output ? output.data() : nullptr, c.Output, &returned), c.Status);
            if (NT_SUCCESS(c.Status)) {
                EXPECT_EQ(returned, c.Returned);
            }
        }
        std::vector<uint64_t> listed = engine.Volumes();
        std::sort(listed.begin(), listed.end());
        std::vector<uint64_t> created{first, second};
        std::sort(created.begin(), created.end());
        EXPECT_EQ(listed, created);
    });
    UnmountAsAlice(first);
    UnmountAsAlice(second);
    alice_->Run([&] {
        EngineClient engine;
        ULONG_PTR returned = 99;
        EXPECT_EQ(engine.Send(IOCTL_MEMV_GET_VOLUMES, nullptr, 0, nullptr, 0, &returned), STATUS_SUCCESS);
        EXPECT_EQ(returned, 0u) << "no volume, no bytes";
    });
}

// Without force the volume must be free of open files: the lock is tried for a while, then the unmount
// fails and the volume stays in service. With force it goes while the handle is still open, and the
// handle is refused from then on.
TEST_F(HandlerErrors, UnmountWaitsForOpenFilesUnlessForced) {
    std::u16string device;
    uint64_t handle = CreateVolume(&device);
    HANDLE open = nullptr;
    alice_->Run([&] { ASSERT_EQ(OpenDevice(device, GENERIC_READ, &open), STATUS_SUCCESS); });

    NTSTATUS refused = STATUS_UNSUCCESSFUL;
    UserThread unmount(*alice_, [&] {
        EngineClient engine;
        refused = engine.Unmount(handle, false, false);
    });
    unmount.FinishWithClock(500);
    EXPECT_EQ(refused, STATUS_INVALID_DEVICE_STATE);

    alice_->Run([&] {
        EngineClient engine;
        VolumeInfoReply info{};
        ASSERT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
        EXPECT_TRUE(info.Flags & VOLUME_FLAG_ONLINE) << "a refused unmount leaves the volume online";
        std::vector<uint8_t> sector(512);
        EXPECT_EQ(ReadAt(open, sector.data(), 512, 0), STATUS_SUCCESS) << "and in service";

        EXPECT_EQ(engine.Unmount(handle, true, true), STATUS_SUCCESS);
        EXPECT_NE(ReadAt(open, sector.data(), 512, 0), STATUS_SUCCESS) << "the open handle is cut off";
        // A second forced unmount goes on with the volume offline (or finds it gone already), and does not
        // bring it back online (the fixture finds any volume left).
        NTSTATUS again = engine.Unmount(handle, true, false);
        EXPECT_TRUE(again == STATUS_SUCCESS || again == STATUS_INVALID_HANDLE) << std::hex << again;
        NtClose(open);
    });
    Settle();
    alice_->Run([&] {
        EngineClient engine;
        EXPECT_TRUE(engine.Volumes().empty());
    });
}

// Tells the volume device that a paging file is placed on it (or removed).
NTSTATUS NotifyPagingFile(const std::u16string& device, BOOLEAN inPath) {
    UNICODE_STRING name = Counted(device);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT target = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &target);
    if (!NT_SUCCESS(status)) return status;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, target, nullptr, 0, nullptr, &done, &iosb);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_DEVICE_USAGE_NOTIFICATION;
    stack->Parameters.UsageNotification.InPath = inPath;
    stack->Parameters.UsageNotification.Type = DeviceUsageTypePaging;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ObDereferenceObject(file);
    return status;
}

// A paging file refuses the unmount at once, before any lock attempt (the open handle would make them
// wait on the clock, which this test does not move), forced or not.
TEST_F(HandlerErrors, PagingFileRefusesTheUnmountAtOnce) {
    std::u16string device;
    uint64_t handle = CreateVolume(&device);
    ASSERT_EQ(NotifyPagingFile(device, TRUE), STATUS_SUCCESS);
    alice_->Run([&] {
        HANDLE open = nullptr;
        ASSERT_EQ(OpenDevice(device, GENERIC_READ, &open), STATUS_SUCCESS);
        EngineClient engine;
        EXPECT_EQ(engine.Unmount(handle, false, false), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(engine.Unmount(handle, true, false), STATUS_INVALID_DEVICE_STATE);
        VolumeInfoReply info{};
        ASSERT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
        EXPECT_EQ(+info.PagingFileCount, 1u);
        EXPECT_TRUE(info.Flags & VOLUME_FLAG_ONLINE);
        NtClose(open);
    });
    ASSERT_EQ(NotifyPagingFile(device, FALSE), STATUS_SUCCESS);
    UnmountAsAlice(handle);
}

// An unknown kind of letter request is refused; the removal of a volume without letters succeeds and,
// with no unmount accepted, leaves the volume in service.
TEST_F(HandlerErrors, LetterRequestsWithoutLetters) {
    uint64_t handle = CreateVolume();
    alice_->Run([&] {
        EngineClient engine;
        EXPECT_EQ(engine.Send(IOCTL_MEMV_MANAGE_LETTERS, Link(handle, 7)), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(engine.Send(IOCTL_MEMV_MANAGE_LETTERS, Link(handle, LINK_KIND_REMOVE)), STATUS_SUCCESS);
        VolumeInfoReply info{};
        ASSERT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
        EXPECT_TRUE(info.Flags & VOLUME_FLAG_ONLINE) << "no unmount was accepted: the volume stays";
    });
    UnmountAsAlice(handle);
}

const std::u16string kAutoKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\MEMVEngine\\Options\\Auto\\";

NTSTATUS OpenKey(const std::u16string& path, bool create, HANDLE* key) {
    UNICODE_STRING name = Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    if (!create) return ZwOpenKey(key, KEY_READ, &attributes);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

bool KeyExists(const std::u16string& path) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenKey(path, false, &key))) return false;
    ZwClose(key);
    return true;
}

TEST_F(HandlerErrors, DeletingStoredDefinitions) {
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(kAutoKey + u"Q:", true, &key), STATUS_SUCCESS);
    ZwClose(key);
    auto remove = [](sim::UserProcess& caller, char16_t letter) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        caller.Run([&] {
            EngineClient engine;
            status = engine.Send(IOCTL_MEMV_DELETE_AUTO_VOLUME, &letter, sizeof(letter), nullptr, 0);
        });
        return status;
    };
    EXPECT_EQ(remove(*alice_, u'Q'), STATUS_ACCESS_DENIED) << "stored disks are an administrator's";
    EXPECT_TRUE(KeyExists(kAutoKey + u"Q:"));
    EXPECT_EQ(remove(*admin_, u'q'), STATUS_SUCCESS) << "the letter in either case";
    EXPECT_FALSE(KeyExists(kAutoKey + u"Q:"));
    EXPECT_EQ(remove(*admin_, u'Z'), STATUS_SUCCESS) << "a letter without definition";
}

// A forced unmount goes through whatever handles are open on the volume, its creator's own included: one
// with all access or delete access (the dismount's own open must share delete with it), one holding the
// file system's lock (the dismount cannot even open the volume). The volume goes offline and the handle is
// cut off.
TEST_F(HandlerErrors, ForcedUnmountGoesThroughTheCreatorsOwnHandles) {
    struct Case {
        const char* Name;
        ACCESS_MASK Access;
        bool Lock;
    };
    const Case cases[] = {
        {"all access", GENERIC_ALL, false},
        {"delete access", DELETE | GENERIC_READ, false},
        {"the volume locked", GENERIC_READ | GENERIC_WRITE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::u16string device;
        uint64_t handle = CreateVolume(&device);
        alice_->Run([&] {
            HANDLE open = nullptr;
            ASSERT_EQ(OpenDevice(device, c.Access, &open), STATUS_SUCCESS);
            IO_STATUS_BLOCK iosb{};
            if (c.Lock) {
                ASSERT_EQ(
                    NtFsControlFile(open, nullptr, nullptr, nullptr, &iosb, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0),
                    STATUS_SUCCESS);
            }
            EngineClient engine;
            EXPECT_EQ(engine.Unmount(handle, true, false), STATUS_SUCCESS);
            VolumeInfoReply info{};
            NTSTATUS query = engine.Query(handle, &info);
            EXPECT_TRUE(query == STATUS_INVALID_HANDLE || !(info.Flags & VOLUME_FLAG_ONLINE)) << "taken offline";
            std::vector<uint8_t> sector(512);
            EXPECT_NE(ReadAt(open, sector.data(), 512, 0), STATUS_SUCCESS) << "the open handle is cut off";
            NtClose(open);
        });
        Settle();
        alice_->Run([&] {
            EngineClient engine;
            EXPECT_TRUE(engine.Volumes().empty());
        });
    }
}

} // namespace
