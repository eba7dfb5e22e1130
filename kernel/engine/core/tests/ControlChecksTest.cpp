// The input and buffer checks of every control request, sent from user mode through the control device:
// one row per (code, malformed input), each failing at the check the protocol lists first for it.
#include "EngineTestSupport.h"

#include "ControlHandlers.h"
#include "KeyedTable.h"
#include "OwnedUnicodeString.h"
#include "StoreIo.h"
#include "VolumeObject.h"
#include "VolumeStore.h"

#include <sim/Process.h>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Returns the record's bytes followed by extra zero bytes. These stand for the text whose lengths
// the record declares, so a row can make the declared lengths agree or disagree with what is sent.
template <typename T>
Bytes Fixed(const T& record, size_t extra = 0) {
    Bytes bytes(sizeof(T) + extra, 0);
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}
// Zeros of the given length, for rows that fail on the total input length before any field
// matters.
Bytes Raw(size_t length) { return Bytes(length, 0); }

// Every field not set here is zero, so each row breaks only the lengths it passes in.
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
// VolumeSize is 1 MiB, which the query row later expects back.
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
    // The engine never issued this handle, so a save that passed its path checks would fail on the
    // lookup. A PSB result therefore shows that the path is checked first.
    r.VolumeHandle = 0xBAD0BAD0;
    r.PathLength = path;
    return r;
}
// A stored-disk record for letter R with RAM mounting. Its three lengths describe text that would
// follow the record.
AutoVolumeRecord Stored(uint16_t label, uint16_t path, uint32_t folders) {
    AutoVolumeRecord r{};
    r.DriveLetter = u'R';
    r.MountFlags = MEMV_MOUNT_MEMORY;
    r.LabelLength = label;
    r.PathLength = path;
    r.FoldersLength = folders;
    return r;
}
// A create-link request for R. The count of additional letters is the field the "27 additional
// letters" row breaks.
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

// One row of the check table. Input is sent as it is, OutputLength is the output size claimed, and
// Expected is the status of the first check that fails.
struct CheckCase {
    const char* Name;
    ULONG Code;
    Bytes Input;
    ULONG OutputLength;
    NTSTATUS Expected;
};

// Short names keep each row of the table on one or two lines.
constexpr NTSTATUS IBS = STATUS_INVALID_BUFFER_SIZE;
constexpr NTSTATUS BTS = STATUS_BUFFER_TOO_SMALL;
constexpr NTSTATUS IP = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS IUB = STATUS_INVALID_USER_BUFFER;
constexpr NTSTATUS PSB = STATUS_OBJECT_PATH_SYNTAX_BAD;

class ControlChecks : public StartedEngineTest {};

TEST_F(ControlChecks, MalformedInputIsRefusedAtItsFirstFailingCheck) {
    // Rows with two faults show the order of the checks. Image(9, 9) with no extra bytes breaks
    // both the output size and the length sum, and BTS shows the output is checked first. Image(1,
    // 5) with 6 extra bytes passes the sum (1 + 5 = 6), leaving only the odd path length.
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
    // sim::DefaultUser gives a standard user, which the last three rows need. The malformed
    // stored-disk rows still get IBS or PSB as this user, so their structure is checked before the
    // administrator check.
    sim::UserProcess app{"app.exe", sim::DefaultUser()};
    app.Run([&] {
        ControlClient client;
        // ASSERT ends the lambda before the loop if the control device did not open, since every
        // row needs it.
        ASSERT_EQ(client.OpenStatus, STATUS_SUCCESS);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            ULONG_PTR returned = 0xDEAD;
            EXPECT_EQ(client.Send(c.Code, c.Input, c.OutputLength, &returned), c.Expected);
        }
    });
}

// Builds the input of the query, device-name and image-path codes: the 8-byte volume handle alone.
Bytes Handle(uint64_t volume) { return Fixed(volume); }
// The record, then the UTF-16 path, then Tail zero bytes.
template <typename T>
Bytes WithPath(const T& record, const std::u16string& path, size_t tail = 2) {
    Bytes bytes = Fixed(record);
    // The path's UTF-16 code units are copied as bytes, two per unit, in host byte order.
    const auto* units = reinterpret_cast<const uint8_t*>(path.data());
    bytes.insert(bytes.end(), units, units + path.size() * 2);
    // The default tail of 2 adds one zero UTF-16 unit after the path; the create-image row passes
    // 0 and sends no terminator.
    bytes.insert(bytes.end(), tail, 0);
    return bytes;
}

// Every code reaches its own handler once its checks pass: one request of each code in turn, each with the
// answer that only its handler gives (a reply of its shape, a refusal only it makes, or its effect on the
// volume), so that two codes exchanged in the table fail here.
TEST_F(ControlChecks, SoundRequestsReachTheirHandlers) {
    fs::create_directories(fs::path(sim::HostDriveFolder('C')) / "images");
    const std::u16string saved = u"\\??\\C:\\images\\sound.img";
    const std::u16string missing = u"\\??\\C:\\images\\missing.img";
    // An administrator identity is needed because the stored-disk rows refuse standard users.
    sim::UserProcess app{"app.exe", sim::UserIdentity{"admin", true}};
    uint64_t volume = 0;
    // Looks up the engine's object each time it is called, using the handle that the first row
    // stores.
    auto object = [&] { return VolumeOfHandle(volume); };
    // The length of the stored-disk list, asked for by a size probe.
    auto storedLength = [&] {
        ULONG_PTR returned = 0;
        app.Run([&] {
            ControlClient client;
            // Sent with no output buffer, the reply length is the size of the whole list: a ULONG
            // count and one AutoVolumeRecord per stored disk.
            EXPECT_EQ(client.Send(IOCTL_MEMV_GET_AUTO_VOLUMES, Bytes{}, 0, &returned), STATUS_SUCCESS);
        });
        return returned;
    };
    // Input is built when its row runs, so later rows can use the handle the first row stored.
    // Check, when set, reads the output and the returned length.
    struct Row {
        const char* Name;
        ULONG Code;
        std::function<Bytes()> Input;
        ULONG OutputLength;
        NTSTATUS Status;
        std::function<void(const Bytes& output, ULONG_PTR returned)> Check;
    };
    // The rows run in order and depend on each other. The first sets volume, the create-image row
    // collides with the file the save row wrote, the stored-disk deletes count the two adds, and
    // the unmount completes only once the letter is removed.
    const Row rows[] = {
        {"create a RAM volume", IOCTL_MEMV_CREATE_MEMORY_VOLUME,
         [] { return Fixed(Create(MEMV_MOUNT_MEMORY, 0, 0), 2); }, 16, STATUS_SUCCESS,
         [&](const Bytes& output, ULONG_PTR returned) {
             EXPECT_EQ(returned, sizeof(MountResult));
             MountResult result;
             std::memcpy(&result, output.data(), sizeof(result));
             EXPECT_EQ(+result.NtStatus, 0u);
             // Later rows read volume through their lambdas, so it must be set here before any of
             // them runs.
             volume = result.VolumeHandle;
             ASSERT_NE(volume, 0u);
         }},
        {"query it", IOCTL_MEMV_QUERY_VOLUME, [&] { return Handle(volume); }, 88, STATUS_SUCCESS,
         [](const Bytes& output, ULONG_PTR returned) {
             EXPECT_EQ(returned, sizeof(VolumeInfoReply));
             VolumeInfoReply info;
             std::memcpy(&info, output.data(), sizeof(info));
             // 1u << 20 is the VolumeSize that Create puts in every request. The unary plus passes
             // a copy of the field to the macro.
             EXPECT_EQ(+info.VolumeSize, 1u << 20);
             EXPECT_NE(info.Flags & VOLUME_FLAG_ONLINE, 0u);
         }},
        {"list the volumes (size probe)", IOCTL_MEMV_GET_VOLUMES, [] { return Bytes{}; }, 0, STATUS_SUCCESS,
         [](const Bytes&, ULONG_PTR returned) { EXPECT_EQ(returned, 8u) << "one handle"; }},
        {"its device name (size probe)", IOCTL_MEMV_GET_DEVICE_NAME, [&] { return Handle(volume); }, 0, STATUS_SUCCESS,
         [&](const Bytes&, ULONG_PTR returned) {
             // A size probe reports the header plus the name's byte length. For example, a 40-byte
             // device name gives sizeof(CountedString) + 40.
             EXPECT_EQ(returned, sizeof(CountedString) + object()->DeviceName->String.Length);
         }},
        {"its image path (none)", IOCTL_MEMV_GET_IMAGE_PATH, [&] { return Handle(volume); }, 0, STATUS_SUCCESS,
         [](const Bytes&, ULONG_PTR returned) { EXPECT_EQ(returned, 0u); }},
        {"its properties", IOCTL_MEMV_SET_PROPERTIES,
         [&] {
             return Fixed(PropertiesRequest{volume, VOLUME_PROPERTY_SAVE_ON_SLEEP, 0});
         },
         0, STATUS_SUCCESS,
         [&](const Bytes&, ULONG_PTR) { EXPECT_EQ(object()->Properties, VOLUME_PROPERTY_SAVE_ON_SLEEP); }},
        {"autosave without an image", IOCTL_MEMV_SET_FLUSH_STATE,
         [&] {
             // The request asks a volume that has no image to autosave.
             // STATUS_INVALID_DEVICE_STATE is the refusal only this handler makes.
             return Fixed(AutoflushRequest{volume, 60, 0});
         },
         0, STATUS_INVALID_DEVICE_STATE, nullptr},
        {"a letter", IOCTL_MEMV_MANAGE_LETTERS,
         [&] {
             LinkRequest link = Letters(0);
             link.VolumeHandle = volume;
             link.Partition = MEMV_ALL_PARTITIONS;
             return Fixed(link);
         },
         0, STATUS_SUCCESS, [&](const Bytes&, ULONG_PTR) { EXPECT_EQ(object()->DriveLetter, u'R'); }},
        {"format it", IOCTL_MEMV_FORMAT_VOLUME,
         [&] {
             FormatRequest format = Format(0);
             format.VolumeHandle = volume;
             format.Partition = MEMV_ALL_PARTITIONS;
             return Fixed(format);
         },
         0, STATUS_SUCCESS,
         [&](const Bytes&, ULONG_PTR) {
             uint8_t sector[512] = {};
             IO_STATUS_BLOCK iosb{};
             ASSERT_EQ(ReadStore(object()->Store, sector, 0, sizeof(sector), &iosb), STATUS_SUCCESS);
             // Bytes 54 to 58 of a FAT12/16 boot sector hold the file-system type; a 1 MiB volume
             // formatted as FAT gets FAT12.
             EXPECT_EQ(std::string(reinterpret_cast<char*>(sector) + 54, 5), "FAT12") << "a FAT boot sector";
         }},
        {"save it", IOCTL_MEMV_SAVE_IMAGE,
         [&] {
             // The third field is the path's byte length, two per char16_t. The path follows the
             // record with a two-byte terminator.
             return WithPath(SaveImageRequest{volume, 0, (uint16_t)(saved.size() * 2)}, saved);
         },
         0, STATUS_SUCCESS,
         [](const Bytes&, ULONG_PTR) {
             EXPECT_EQ(fs::file_size(fs::path(sim::HostDriveFolder('C')) / "images" / "sound.img"), (1u << 20) + 8192);
         }},
        {"create an image over the saved one", IOCTL_MEMV_CREATE_IMAGE,
         [&] {
             // The label length is 0 and the path length is in bytes. The path follows with no
             // terminator, since the tail is 0.
             CreateImageRequest image = Image(0, (uint16_t)(saved.size() * 2));
             image.ImageSize = 1 << 20;
             image.FileSystem = FILE_SYSTEM_FAT;
             return WithPath(image, saved, 0);
         },
         4, STATUS_OBJECT_NAME_COLLISION, nullptr},
        {"mount a missing image", IOCTL_MEMV_MOUNT_IMAGE,
         [&] { return WithPath(Mount(0, (uint16_t)(missing.size() * 2)), missing); }, 16, STATUS_SUCCESS,
         [](const Bytes& output, ULONG_PTR returned) {
             // The request itself succeeds; the failure to open the image comes back inside
             // MountResult, in NtStatus and ImageStatus.
             EXPECT_EQ(returned, sizeof(MountResult));
             MountResult result;
             std::memcpy(&result, output.data(), sizeof(result));
             EXPECT_EQ(+result.NtStatus, (uint32_t)STATUS_OBJECT_NAME_NOT_FOUND);
             EXPECT_EQ(+result.ImageStatus, (uint32_t)IMAGE_STATUS_OPEN_FAILED);
         }},
        {"unregister a thread never registered", IOCTL_MEMV_REGISTER_NOTIFY,
         [] {
             // A zero routine asks for unregistration. This thread never registered, so
             // STATUS_NOT_FOUND can come only from the register handler.
             return Fixed(NotifyRegistration{(uint64_t)(ULONG_PTR)NtCurrentThread(), 0});
         },
         0, STATUS_NOT_FOUND, nullptr},
        {"add stored disk R", IOCTL_MEMV_ADD_AUTO_VOLUME, [] { return Fixed(Stored(0, 0, 0)); }, 0, STATUS_SUCCESS,
         nullptr},
        {"add stored disk S", IOCTL_MEMV_ADD_AUTO_VOLUME,
         [] {
             // A second letter makes the list hold two records, so the deletes have something to
             // count.
             AutoVolumeRecord record = Stored(0, 0, 0);
             record.DriveLetter = u'S';
             return Fixed(record);
         },
         0, STATUS_SUCCESS, nullptr},
        {"list the stored disks (size probe)", IOCTL_MEMV_GET_AUTO_VOLUMES, [] { return Bytes{}; }, 0, STATUS_SUCCESS,
         [](const Bytes&, ULONG_PTR returned) { EXPECT_EQ(returned, sizeof(ULONG) + 2 * sizeof(AutoVolumeRecord)); }},
        {"delete stored disk R", IOCTL_MEMV_DELETE_AUTO_VOLUME,
         [] {
             // The input is the letter R as one UTF-16 unit, low byte first. The row's check is
             // that one record remains.
             return Bytes{'R', 0};
         },
         0, STATUS_SUCCESS,
         [&](const Bytes&, ULONG_PTR) { EXPECT_EQ(storedLength(), sizeof(ULONG) + sizeof(AutoVolumeRecord)); }},
        {"delete every stored disk", IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES, [] { return Bytes{}; }, 0, STATUS_SUCCESS,
         [&](const Bytes&, ULONG_PTR) { EXPECT_EQ(storedLength(), sizeof(ULONG)); }},
        {"unmount the volume", IOCTL_MEMV_UNMOUNT,
         [&] {
             // The check shows that the unmount leaves the volume offline but still linked while
             // its letter R exists.
             return Fixed(UnmountRequest{volume, 1, 0});
         },
         0, STATUS_SUCCESS,
         [&](const Bytes&, ULONG_PTR) {
             EXPECT_FALSE(VolumeHasFlags(object(), VOLUME_FLAG_ONLINE));
             EXPECT_TRUE(VolumeHasFlags(object(), VOLUME_FLAG_LINKED)) << "it goes once its letter is removed";
         }},
        {"remove its letter", IOCTL_MEMV_MANAGE_LETTERS,
         [&] {
             LinkRequest link = Letters(0);
             link.LinkKind = LINK_KIND_REMOVE;
             link.VolumeHandle = volume;
             link.Partition = MEMV_ALL_PARTITIONS;
             return Fixed(link);
         },
         0, STATUS_SUCCESS,
         [](const Bytes&, ULONG_PTR) {
             // Once the letter is gone, a 100 ms step of the manual clock lets housekeeping
             // destroy the volume, which empties the table.
             sim::AdvanceClockMs(100);
             sim::WaitForIdle();
             EXPECT_EQ(ReadAcquire64(&VolumeTable->List->Count), 0) << "the unmount went through";
         }},
    };
    // One flag per control code, set by index, so the final loop finds any code that no row sent.
    bool seen[MEMV_CONTROL_CODE_COUNT] = {};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        seen[MEMV_CONTROL_CODE_INDEX(row.Code)] = true;
        Bytes output(row.OutputLength + 8, 0xCC);
        // returned starts nonzero, so a row that expects a returned length of 0 shows that the
        // handler set it.
        ULONG_PTR returned = 0xDEAD;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        app.Run([&] {
            ControlClient client;
            ASSERT_EQ(client.OpenStatus, STATUS_SUCCESS);
            // Rows that claim no output send a null buffer; a size probe then reports the length
            // it needs in returned.
            status = client.Send(row.Code, row.Input(), row.OutputLength ? output.data() : nullptr, row.OutputLength,
                                 &returned);
        });
        // This is an ASSERT because, after a wrong status, the row's Check would read output the
        // handler may not have written.
        ASSERT_EQ(status, row.Status);
        if (row.Check) row.Check(output, returned);
        // A fatal failure inside Check, such as a zero volume handle, stops the rows, because each
        // later row relies on the earlier ones.
        if (HasFatalFailure()) return;
    }
    // Every index below MEMV_CONTROL_CODE_COUNT must have been reached, so a code with no row
    // fails here.
    for (ULONG index = 0; index < MEMV_CONTROL_CODE_COUNT; index++) EXPECT_TRUE(seen[index]) << "code " << index;
}

} // namespace
