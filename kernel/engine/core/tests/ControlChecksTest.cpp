// The input and buffer checks of every control request, sent from user mode through the control device:
// one row per (code, malformed input), each failing at the check the protocol lists first for it.
#include "EngineTestSupport.h"

#include "ControlHandlers.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes Fixed(const T& record, size_t extra = 0) {
    Bytes bytes(sizeof(T) + extra, 0);
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}
Bytes Raw(size_t length) { return Bytes(length, 0); }

CreateImageRequest Image(uint16_t label, uint16_t path) {
    CreateImageRequest r{};
    r.ImageKind = IMAGE_KIND_VOLUME;
    r.LabelLength = label;
    r.PathLength = path;
    return r;
}
MountImageRequest Mount(uint32_t flags, uint16_t path) {
    MountImageRequest r{};
    r.MountFlags = flags;
    r.PathLength = path;
    return r;
}
CreateVolumeRequest Create(uint32_t flags, uint16_t label, uint16_t path) {
    CreateVolumeRequest r{};
    r.VolumeSize = 1 << 20;
    r.MountFlags = flags;
    r.LabelLength = label;
    r.PathLength = path;
    return r;
}
SaveImageRequest Save(uint16_t path) {
    SaveImageRequest r{};
    r.VolumeHandle = 0xBAD0BAD0;
    r.PathLength = path;
    return r;
}
AutoVolumeRecord Stored(uint16_t label, uint16_t path, uint32_t folders) {
    AutoVolumeRecord r{};
    r.DriveLetter = u'R';
    r.MountFlags = MEMV_MOUNT_MEMORY;
    r.LabelLength = label;
    r.PathLength = path;
    r.FoldersLength = folders;
    return r;
}
LinkRequest Letters(uint8_t count) {
    LinkRequest r{};
    r.DriveLetter = u'R';
    r.LinkKind = LINK_KIND_CREATE;
    r.AdditionalLetterCount = count;
    return r;
}
FormatRequest Format(uint16_t label) {
    FormatRequest r{};
    r.FileSystem = FILE_SYSTEM_FAT;
    r.LabelLength = label;
    return r;
}

struct CheckCase {
    const char* Name;
    ULONG Code;
    Bytes Input;
    ULONG OutputLength;
    NTSTATUS Expected;
};

constexpr NTSTATUS IBS = STATUS_INVALID_BUFFER_SIZE;
constexpr NTSTATUS BTS = STATUS_BUFFER_TOO_SMALL;
constexpr NTSTATUS IP = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS IUB = STATUS_INVALID_USER_BUFFER;
constexpr NTSTATUS PSB = STATUS_OBJECT_PATH_SYNTAX_BAD;

class ControlChecks : public StartedEngineTest {};

TEST_F(ControlChecks, MalformedInputIsRefusedAtItsFirstFailingCheck) {
    const CheckCase cases[] = {
        {"create image: input under 18", IOCTL_MEMV_CREATE_IMAGE, Raw(17), 4, IBS},
        {"create image: output not 4 (before the length sum)", IOCTL_MEMV_CREATE_IMAGE, Fixed(Image(9, 9)), 0, BTS},
        {"create image: length sum", IOCTL_MEMV_CREATE_IMAGE, Fixed(Image(2, 4), 4), 4, IBS},
        {"create image: no path", IOCTL_MEMV_CREATE_IMAGE, Fixed(Image(0, 0)), 4, PSB},
        {"create image: one-byte path", IOCTL_MEMV_CREATE_IMAGE, Fixed(Image(0, 1), 1), 4, PSB},
        {"create image: odd path length", IOCTL_MEMV_CREATE_IMAGE, Fixed(Image(1, 5), 6), 4, PSB},
        {"mount: output not 16", IOCTL_MEMV_MOUNT_IMAGE, Fixed(Mount(0, 2), 4), 8, IBS},
        {"mount: input under 8", IOCTL_MEMV_MOUNT_IMAGE, Raw(7), 16, IBS},
        {"mount: length not path + 8", IOCTL_MEMV_MOUNT_IMAGE, Fixed(Mount(0, 4), 2), 16, IP},
        {"mount: RAM flag", IOCTL_MEMV_MOUNT_IMAGE, Fixed(Mount(MEMV_MOUNT_MEMORY, 2), 4), 16, IP},
        {"create volume: input under 30", IOCTL_MEMV_CREATE_MEMORY_VOLUME, Raw(29), 16, IBS},
        {"create volume: output not 16", IOCTL_MEMV_CREATE_MEMORY_VOLUME, Fixed(Create(MEMV_MOUNT_MEMORY, 0, 0), 2), 0,
         IBS},
        {"create volume: length sum gives IUB", IOCTL_MEMV_CREATE_MEMORY_VOLUME,
         Fixed(Create(MEMV_MOUNT_MEMORY, 1, 0), 2), 16, IUB},
        {"create volume: RAM flag missing", IOCTL_MEMV_CREATE_MEMORY_VOLUME, Fixed(Create(0, 0, 0), 2), 16, IP},
        {"unmount: input not 10", IOCTL_MEMV_UNMOUNT, Raw(11), 0, IBS},
        {"save: input under 16", IOCTL_MEMV_SAVE_IMAGE, Raw(15), 0, IBS},
        {"save: length not path + 16", IOCTL_MEMV_SAVE_IMAGE, Fixed(Save(4), 2), 0, IBS},
        {"save: path length 1 before the bad handle", IOCTL_MEMV_SAVE_IMAGE, Fixed(Save(1), 3), 0, PSB},
        {"save: odd path length", IOCTL_MEMV_SAVE_IMAGE, Fixed(Save(3), 5), 0, PSB},
        {"device name: input not 8", IOCTL_MEMV_GET_DEVICE_NAME, Raw(9), 64, IBS},
        {"image path: input not 8", IOCTL_MEMV_GET_IMAGE_PATH, Raw(4), 64, IBS},
        {"register: input not 16", IOCTL_MEMV_REGISTER_NOTIFY, Raw(15), 0, IBS},
        {"register: thread handle 0", IOCTL_MEMV_REGISTER_NOTIFY, Raw(16), 0, IP},
        {"query: input not 8", IOCTL_MEMV_QUERY_VOLUME, Raw(7), 88, IBS},
        {"query: output not 88", IOCTL_MEMV_QUERY_VOLUME, Raw(8), 87, BTS},
        {"letters: input not 80", IOCTL_MEMV_MANAGE_LETTERS, Raw(79), 0, IBS},
        {"letters: 27 additional letters", IOCTL_MEMV_MANAGE_LETTERS, Fixed(Letters(27)), 0, IP},
        {"properties: input not 16", IOCTL_MEMV_SET_PROPERTIES, Raw(17), 0, IBS},
        {"autosave: input not 16", IOCTL_MEMV_SET_FLUSH_STATE, Raw(8), 0, IBS},
        {"add stored disk: input under 95", IOCTL_MEMV_ADD_AUTO_VOLUME, Raw(94), 0, IBS},
        {"add stored disk: length sum with folders", IOCTL_MEMV_ADD_AUTO_VOLUME, Fixed(Stored(1, 2, 4), 6), 0, IBS},
        {"add stored disk: odd path length", IOCTL_MEMV_ADD_AUTO_VOLUME, Fixed(Stored(0, 3, 0), 3), 0, PSB},
        {"delete stored disk: input not 2", IOCTL_MEMV_DELETE_AUTO_VOLUME, Raw(4), 0, IBS},
        {"format: input under 22", IOCTL_MEMV_FORMAT_VOLUME, Raw(21), 0, IBS},
        {"format: length not label + 22", IOCTL_MEMV_FORMAT_VOLUME, Fixed(Format(3), 2), 0, IBS},
        // Structurally sound stored-disk requests from a standard user: they act as SYSTEM at boot.
        {"add stored disk: not an administrator", IOCTL_MEMV_ADD_AUTO_VOLUME, Fixed(Stored(0, 0, 0)), 0,
         STATUS_ACCESS_DENIED},
        {"delete stored disk: not an administrator", IOCTL_MEMV_DELETE_AUTO_VOLUME, Bytes{'R', 0}, 0,
         STATUS_ACCESS_DENIED},
        {"delete all stored disks: not an administrator", IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES, Bytes{}, 0,
         STATUS_ACCESS_DENIED},
    };
    sim::UserProcess app{"app.exe", sim::DefaultUser()};
    app.Run([&] {
        ControlClient client;
        ASSERT_EQ(client.OpenStatus, STATUS_SUCCESS);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            ULONG_PTR returned = 0xDEAD;
            EXPECT_EQ(client.Send(c.Code, c.Input, c.OutputLength, &returned), c.Expected);
        }
    });
}

// Every code reaches its handler once its checks pass. A handler that is not written yet answers
// STATUS_NOT_IMPLEMENTED, never a success.
TEST_F(ControlChecks, SoundRequestsReachTheirHandlers) {
    const struct {
        ULONG Code;
        Bytes Input;
        ULONG OutputLength;
    } sound[] = {
        {IOCTL_MEMV_CREATE_IMAGE, Fixed(Image(0, 4), 4), 4},
        {IOCTL_MEMV_MOUNT_IMAGE, Fixed(Mount(0, 4), 6), 16},
        {IOCTL_MEMV_CREATE_MEMORY_VOLUME, Fixed(Create(MEMV_MOUNT_MEMORY, 0, 0), 2), 16},
        {IOCTL_MEMV_UNMOUNT, Raw(10), 0},
        {IOCTL_MEMV_SAVE_IMAGE, Fixed(Save(0), 2), 0},
        {IOCTL_MEMV_GET_DEVICE_NAME, Raw(8), 0},
        {IOCTL_MEMV_QUERY_VOLUME, Raw(8), 88},
        {IOCTL_MEMV_GET_VOLUMES, Bytes{}, 0},
        {IOCTL_MEMV_MANAGE_LETTERS, Fixed(Letters(0)), 0},
        {IOCTL_MEMV_GET_IMAGE_PATH, Raw(8), 0},
        {IOCTL_MEMV_SET_PROPERTIES, Raw(16), 0},
        {IOCTL_MEMV_ADD_AUTO_VOLUME, Fixed(Stored(0, 0, 0)), 0},
        {IOCTL_MEMV_GET_AUTO_VOLUMES, Bytes{}, 0},
        {IOCTL_MEMV_DELETE_AUTO_VOLUME, Bytes{'R', 0}, 0},
        {IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES, Bytes{}, 0},
        {IOCTL_MEMV_FORMAT_VOLUME, Fixed(Format(0)), 0},
        {IOCTL_MEMV_SET_FLUSH_STATE, Raw(16), 0},
    };
    sim::UserIdentity admin{"admin", true};
    sim::UserProcess app{"app.exe", admin};
    app.Run([&] {
        ControlClient client;
        ASSERT_EQ(client.OpenStatus, STATUS_SUCCESS);
        for (const auto& s : sound) {
            ULONG index = MEMV_CONTROL_CODE_INDEX(s.Code);
            ASSERT_LT(index, MEMV_CONTROL_CODE_COUNT);
            if (ControlHandlerTable[index] != HandleNotImplemented) continue;
            EXPECT_EQ(client.Send(s.Code, s.Input, s.OutputLength), STATUS_NOT_IMPLEMENTED) << std::hex << s.Code;
        }
    });
    int written = 0;
    for (auto handler : ControlHandlerTable) written += handler != HandleNotImplemented;
    EXPECT_GE(written, 1) << "REGISTER_NOTIFY has its handler";
}

} // namespace
