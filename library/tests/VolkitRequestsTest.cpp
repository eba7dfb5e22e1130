// The library against a stand-in of the engine's control device that answers from tables and records each
// request: the bytes of every request, link removal and unmount asking the engine rather than the cache,
// lookups by letter limited to the caller's own session-local letters, the drive-change broadcasts and the
// roll-back of a half-made link, and refreshes passing over volumes that went.
#include "VolkitTestSupport.h"

#include "FakeEngine.h"

#include <dbt.h>
#include <dlfcn.h>

#include <cstring>

namespace {

constexpr uint64_t kVolume = 0x2000;
constexpr uint64_t kAliceLogon = 0x7001;

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes BytesOf(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof(record));
}

class VolkitRequests : public VolkitTest {
protected:
    VolkitRequests() : VolkitTest(false) {}

    void SetUp() override {
        VolkitTest::SetUp();
        ASSERT_EQ(LoadDriver(FAKE_ENGINE_DRIVER, u"MEMVEngine"), STATUS_SUCCESS);
        void* module = dlopen(FAKE_ENGINE_DRIVER, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(module, nullptr);
        m_SetVolume = reinterpret_cast<FAKE_ENGINE_SET_VOLUME>(dlsym(module, FAKE_ENGINE_SET_VOLUME_NAME));
        m_SetVolumeAfterLists = reinterpret_cast<FAKE_ENGINE_SET_VOLUME_AFTER_LISTS>(
            dlsym(module, FAKE_ENGINE_SET_VOLUME_AFTER_LISTS_NAME));
        m_FailQuery = reinterpret_cast<FAKE_ENGINE_FAIL_QUERY>(dlsym(module, FAKE_ENGINE_FAIL_QUERY_NAME));
        m_Requests = reinterpret_cast<FAKE_ENGINE_REQUESTS>(dlsym(module, FAKE_ENGINE_REQUESTS_NAME));
        m_ScriptAutoVolumes =
            reinterpret_cast<FAKE_ENGINE_SCRIPT_AUTO_VOLUMES>(dlsym(module, FAKE_ENGINE_SCRIPT_AUTO_VOLUMES_NAME));
        dlclose(module);
        ASSERT_TRUE(m_SetVolume && m_SetVolumeAfterLists && m_FailQuery && m_Requests && m_ScriptAutoVolumes);
        SetVolume(kVolume, 0, 0);
    }

    // The engine's answer for the volume: its flags, letter, and whose session-local letter it is.
    void SetVolume(uint64_t handle, uint32_t flags, uint16_t letter, uint8_t sessionLocal = 0, uint64_t logon = 0) {
        VolumeInfoReply reply = Reply(flags, letter, sessionLocal, logon);
        m_SetVolume(handle, &reply);
    }
    // A volume of another program, listed from the list after the next `lists` ones.
    void SetVolumeAfterLists(uint64_t handle, uint32_t lists) {
        VolumeInfoReply reply = Reply(0, 0, 0, 0);
        m_SetVolumeAfterLists(handle, &reply, lists);
    }
    void FailQuery(uint64_t handle, NTSTATUS status) { m_FailQuery(handle, status); }
    // The engine's answers to the next stored-disk listings, one per request (the last one repeats).
    void ScriptAutoVolumes(const std::vector<Bytes>& replies) {
        Bytes all;
        std::vector<uint32_t> lengths;
        for (const Bytes& r : replies) {
            all.insert(all.end(), r.begin(), r.end());
            lengths.push_back((uint32_t)r.size());
        }
        m_ScriptAutoVolumes(all.data(), lengths.data(), (uint32_t)lengths.size());
    }
    uint32_t Requests(uint32_t code, Bytes* last = nullptr) {
        uint8_t input[FAKE_ENGINE_MAX_INPUT];
        uint32_t length = 0;
        uint32_t count = m_Requests(code, input, &length);
        if (last) last->assign(input, input + (count ? length : 0));
        return count;
    }
    // The input length of the last request of the code (whose bytes may be more than are recorded).
    uint32_t LastLength(uint32_t code) {
        uint32_t length = 0;
        m_Requests(code, nullptr, &length);
        return length;
    }

private:
    static VolumeInfoReply Reply(uint32_t flags, uint16_t letter, uint8_t sessionLocal, uint64_t logon) {
        VolumeInfoReply reply{};
        reply.Flags = flags | VOLUME_FLAG_MEMORY | VOLUME_FLAG_ONLINE;
        reply.VolumeSize = 4 * MiB;
        reply.DriveLetter = letter;
        reply.SessionLocal = sessionLocal;
        reply.LogonId = logon;
        return reply;
    }

    FAKE_ENGINE_SET_VOLUME m_SetVolume = nullptr;
    FAKE_ENGINE_SET_VOLUME_AFTER_LISTS m_SetVolumeAfterLists = nullptr;
    FAKE_ENGINE_FAIL_QUERY m_FailQuery = nullptr;
    FAKE_ENGINE_REQUESTS m_Requests = nullptr;
    FAKE_ENGINE_SCRIPT_AUTO_VOLUMES m_ScriptAutoVolumes = nullptr;
};

LinkRequest Link(uint32_t kind, uint64_t handle, uint32_t partition) {
    LinkRequest request{};
    request.LinkKind = kind;
    request.VolumeHandle = handle;
    request.Partition = partition;
    return request;
}

// The unit mask and event of each WM_DEVICECHANGE broadcast, with the recipients it went to.
struct DriveChange {
    uint32_t UnitMask;
    WPARAM Event;
    DWORD Recipients;
    bool operator==(const DriveChange&) const = default;
};
std::vector<DriveChange> DriveChanges() {
    std::vector<DriveChange> changes;
    for (const win32sim::Broadcast& b : win32sim::Broadcasts()) {
        EXPECT_EQ(b.Message, (UINT)WM_DEVICECHANGE);
        EXPECT_EQ(b.Flags, (DWORD)(BSF_NOHANG | BSF_FORCEIFHUNG | BSF_NOTIMEOUTIFNOTHUNG));
        DEV_BROADCAST_VOLUME volume{};
        EXPECT_EQ(b.Record.size(), sizeof(volume));
        std::memcpy(&volume, b.Record.data(), std::min(b.Record.size(), sizeof(volume)));
        EXPECT_EQ(volume.dbcv_devicetype, (DWORD)DBT_DEVTYP_VOLUME);
        EXPECT_EQ(volume.dbcv_flags, 0);
        changes.push_back({volume.dbcv_unitmask, b.WParam, b.Recipients});
    }
    return changes;
}

constexpr uint32_t kMaskR = 1u << 17;
constexpr DWORD kEveryone = BSM_ALLDESKTOPS | BSM_APPLICATIONS;

// A volume the engine lists but no longer answers for is passed over; any other refusal of a query still
// fails the refresh, and with it the initialisation.
TEST_F(VolkitRequests, RefreshesPassOverVolumesThatWent) {
    SetVolume(0x1000, 0, 0);
    FailQuery(0x1000, STATUS_INVALID_HANDLE);
    InApp([] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1) << VolkitGetErrorCode();
        EXPECT_EQ(VolkitUnmount(0x1000, 1), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_OBJECT_NOT_FOUND);
        EXPECT_EQ(VolkitUnmount(kVolume, 1), 1) << "the other volume is cached";
        VolkitInitialize(nullptr);
    });
    FailQuery(0x1000, STATUS_INSUFFICIENT_RESOURCES);
    InApp([] {
        EXPECT_EQ(VolkitInitialize(RecordEvent), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_NO_SYSTEM_RESOURCES);
    });
}

// The cache learns of a link only from an event; the unmount asks the engine, so a link made a moment ago
// is removed (and its removal broadcast), which lets the engine finish the unmount.
TEST_F(VolkitRequests, UnmountRemovesTheLinksTheEngineReportsNotThoseTheCacheRemembers) {
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        SetVolume(kVolume, VOLUME_FLAG_LINKED, u'R');
        ASSERT_EQ(VolkitUnmountEx(kVolume, 1, 1), 1) << VolkitGetErrorCode();
        Bytes unmount, link;
        ASSERT_EQ(Requests(IOCTL_MEMV_UNMOUNT, &unmount), 1u);
        EXPECT_EQ(unmount, BytesOf(UnmountRequest{kVolume, 1, 1}));
        ASSERT_EQ(Requests(IOCTL_MEMV_MANAGE_LETTERS, &link), 1u);
        EXPECT_EQ(link, BytesOf(Link(LINK_KIND_REMOVE, kVolume, MEMV_ALL_PARTITIONS)));
        EXPECT_EQ(DriveChanges(), (std::vector<DriveChange>{{kMaskR, DBT_DEVICEREMOVECOMPLETE, kEveryone}}));
        // A volume the engine reports without links needs no request, whatever the cache says.
        win32sim::ClearBroadcasts();
        EXPECT_EQ(VolkitDeleteLink(kVolume, MEMV_ALL_PARTITIONS), 1);
        EXPECT_EQ(Requests(IOCTL_MEMV_MANAGE_LETTERS), 1u);
        EXPECT_TRUE(win32sim::Broadcasts().empty());
    });
}

// Unmounting all reaches a volume that another program made after the refresh, before the list was read,
// and passes over one that went meanwhile.
TEST_F(VolkitRequests, UnmountAllReachesAVolumeMadeDuringTheWalk) {
    constexpr uint64_t kOther = 0x3000;
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        SetVolumeAfterLists(kOther, 1);
        uint64_t failed = 0;
        ASSERT_EQ(VolkitUnmountAll(1, 0, &failed), 1) << VolkitGetErrorCode();
        Bytes last;
        EXPECT_EQ(Requests(IOCTL_MEMV_UNMOUNT, &last), 2u);
        EXPECT_EQ(last, BytesOf(UnmountRequest{kOther, 1, 0}));
        EXPECT_EQ(failed, 0u);

        FailQuery(kOther, STATUS_INVALID_HANDLE);
        ASSERT_EQ(VolkitUnmountAll(1, 1, &failed), 1) << VolkitGetErrorCode();
        EXPECT_EQ(Requests(IOCTL_MEMV_UNMOUNT, &last), 3u);
        EXPECT_EQ(last, BytesOf(UnmountRequest{kVolume, 1, 1}));
    });
}

TEST_F(VolkitRequests, ALinkRequestCarriesTheLettersAndTheCallersLogon) {
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        const uint16_t extra[] = {u's', u'T'};
        ASSERT_EQ(VolkitCreateLinkEx(kVolume, 1, 3, u'r', extra, 2, 1, 0), 1) << VolkitGetErrorCode();
        LinkRequest expected = Link(LINK_KIND_CREATE, kVolume, 3);
        expected.DriveLetter = u'R';
        expected.LogonId = kAliceLogon;
        expected.SessionLocal = 1;
        expected.AdditionalLetterCount = 2;
        expected.AdditionalLetters[0] = u'S';
        expected.AdditionalLetters[1] = u'T';
        Bytes sent;
        ASSERT_EQ(Requests(IOCTL_MEMV_MANAGE_LETTERS, &sent), 1u);
        EXPECT_EQ(sent, BytesOf(expected));
        EXPECT_EQ(DriveChanges(), (std::vector<DriveChange>{{kMaskR, DBT_DEVICEARRIVAL, kEveryone}}));

        // No broadcast when asked for none; the session's end takes the logon's private letters.
        win32sim::ClearBroadcasts();
        EXPECT_EQ(VolkitCreateLinkEx(kVolume, 1, MEMV_ALL_PARTITIONS, u'Q', nullptr, 0, 0, 1), 1);
        EXPECT_TRUE(win32sim::Broadcasts().empty());
        ASSERT_EQ(VolkitInvalidateBySession(), 1);
        LinkRequest invalidate = Link(LINK_KIND_INVALIDATE_SESSION, 0, 0);
        invalidate.LogonId = kAliceLogon;
        invalidate.SessionLocal = 1;
        ASSERT_EQ(Requests(IOCTL_MEMV_MANAGE_LETTERS, &sent), 3u);
        EXPECT_EQ(sent, BytesOf(invalidate));
    });
}

// Without options bit 0 the library checks that the letters are free itself, and sends nothing for a
// letter in use; with it the engine decides.
TEST_F(VolkitRequests, ALetterInUseIsRefusedBeforeTheRequestUnlessTheCallerChecked) {
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        const uint16_t used[] = {u'C'};
        EXPECT_EQ(VolkitCreateLink(kVolume, 0, u'C', 0), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_ALREADY_ASSIGNED);
        EXPECT_EQ(VolkitCreateLinkEx(kVolume, 0, MEMV_ALL_PARTITIONS, u'R', used, 1, 0, 0), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_ALREADY_ASSIGNED);
        EXPECT_EQ(Requests(IOCTL_MEMV_MANAGE_LETTERS), 0u);
        EXPECT_EQ(VolkitCreateLink(kVolume, 1, u'C', 0), 1);
        EXPECT_EQ(Requests(IOCTL_MEMV_MANAGE_LETTERS), 1u);
    });
}

// The request records hold 26 additional letters and a folder's byte length in 16 bits: more is refused
// before anything is sent, where the engine could not tell (the letters would have been written past the
// record's array, the folder's length cut to its low bits).
TEST_F(VolkitRequests, WhatTheRecordsCannotHoldIsNeverSent) {
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        uint16_t letters[MEMV_MAX_ADDITIONAL_LETTERS + 1];
        for (int i = 0; i <= MEMV_MAX_ADDITIONAL_LETTERS; i++) letters[i] = (uint16_t)(u'A' + i % 26);
        const std::u16string longest = u"\\" + std::u16string(0x7FFE, u'f');
        const std::u16string tooLong = longest + u"f";
        const char16_t* longestFolder[] = {longest.c_str()};
        const char16_t* tooLongFolder[] = {tooLong.c_str()};
        const ArgumentCase refused[] = {
            {"27 letters for a link",
             [&] {
                 return VolkitCreateLinkEx(kVolume, 1, MEMV_ALL_PARTITIONS, u'R', letters,
                                           MEMV_MAX_ADDITIONAL_LETTERS + 1, 0, 1);
             },
             ERROR_INVALID_PARAMETER},
            {"27 letters for a stored disk",
             [&] {
                 return VolkitAddAutoVolumeEx(u'R', letters, MEMV_MAX_ADDITIONAL_LETTERS + 1, MEMV_MOUNT_MEMORY, 0, 0,
                                              MiB, 1, nullptr, nullptr, nullptr, 0, 0, 0);
             },
             ERROR_INVALID_PARAMETER},
            {"a folder of 0x8000 characters",
             [&] {
                 return VolkitAddAutoVolumeEx(u'R', nullptr, 0, MEMV_MOUNT_MEMORY, 0, 0, MiB, 1, nullptr, nullptr,
                                              tooLongFolder, 1, 0, 0);
             },
             ERROR_INVALID_PARAMETER},
        };
        for (const ArgumentCase& c : refused) {
            SCOPED_TRACE(c.Name);
            SetLastError(0);
            EXPECT_EQ(c.Call(), 0);
            EXPECT_EQ(VolkitGetErrorCode(), c.Error);
        }
        EXPECT_EQ(Requests(IOCTL_MEMV_MANAGE_LETTERS), 0u);
        EXPECT_EQ(Requests(IOCTL_MEMV_ADD_AUTO_VOLUME), 0u);

        // The limits themselves are sent.
        ASSERT_EQ(VolkitCreateLinkEx(kVolume, 1, MEMV_ALL_PARTITIONS, u'R', letters, MEMV_MAX_ADDITIONAL_LETTERS, 0, 1),
                  1)
            << VolkitGetErrorCode();
        Bytes link;
        ASSERT_EQ(Requests(IOCTL_MEMV_MANAGE_LETTERS, &link), 1u);
        LinkRequest sent{};
        ASSERT_EQ(link.size(), sizeof(sent));
        std::memcpy(&sent, link.data(), sizeof(sent));
        EXPECT_EQ(+sent.AdditionalLetterCount, (uint8_t)MEMV_MAX_ADDITIONAL_LETTERS);
        EXPECT_EQ(+sent.AdditionalLetters[MEMV_MAX_ADDITIONAL_LETTERS - 1], (uint16_t)u'Z');
        ASSERT_EQ(VolkitAddAutoVolumeEx(u'R', nullptr, 0, MEMV_MOUNT_MEMORY, 0, 0, MiB, 1, nullptr, nullptr,
                                        longestFolder, 1, 0, 0),
                  1)
            << VolkitGetErrorCode();
        EXPECT_EQ(Requests(IOCTL_MEMV_ADD_AUTO_VOLUME), 1u);
        EXPECT_EQ(LastLength(IOCTL_MEMV_ADD_AUTO_VOLUME), sizeof(AutoVolumeRecord) + 2 + 0xFFFEu);
    });
}

// A link whose broadcast fails is taken away again: the engine holds it (its event has not come), and the
// roll-back asks the engine. The broadcast tries everyone, then applications alone.
TEST_F(VolkitRequests, AHalfMadeLinkIsTakenAwayAgain) {
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        SetVolume(kVolume, VOLUME_FLAG_LINKED, u'R'); // what the engine holds once the request is served
        win32sim::SetBroadcastResult([](const win32sim::Broadcast&) { return 0L; });
        EXPECT_EQ(VolkitCreateLink(kVolume, 1, u'R', 0), 0);
        Bytes last;
        ASSERT_EQ(Requests(IOCTL_MEMV_MANAGE_LETTERS, &last), 2u);
        EXPECT_EQ(last, BytesOf(Link(LINK_KIND_REMOVE, kVolume, MEMV_ALL_PARTITIONS)));
        std::vector<DriveChange> expected = {{kMaskR, DBT_DEVICEARRIVAL, kEveryone},
                                             {kMaskR, DBT_DEVICEARRIVAL, BSM_APPLICATIONS},
                                             {kMaskR, DBT_DEVICEREMOVECOMPLETE, kEveryone},
                                             {kMaskR, DBT_DEVICEREMOVECOMPLETE, BSM_APPLICATIONS}};
        EXPECT_EQ(DriveChanges(), expected);
    });
}

// Only the caller's own logon sees a session-local letter, so only for it does the letter name the volume.
TEST_F(VolkitRequests, ASessionLocalLetterIsFoundOnlyForItsOwnLogon) {
    struct Case {
        const char* Name;
        uint8_t SessionLocal;
        uint64_t Logon;
        uint8_t Found;
    };
    const Case cases[] = {{"global letter", 0, 0, 1},
                          {"the caller's private letter", 1, kAliceLogon, 1},
                          {"another logon's private letter", 1, 0x7002, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetVolume(kVolume, VOLUME_FLAG_LINKED, u'R', c.SessionLocal, c.Logon);
        InApp([&] {
            ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
            uint64_t found = 0;
            EXPECT_EQ(VolkitFindVolumeByLetter(u'r', &found), c.Found);
            EXPECT_EQ(found, c.Found ? kVolume : 0);
            EXPECT_EQ(VolkitIsMemoryVolume(u'R'), c.Found);
            VolkitInitialize(nullptr);
        });
    }
}

struct RequestCase {
    const char* Name;
    std::function<uint8_t()> Call;
    uint32_t Code;
    Bytes Expected;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Utf16(const std::u16string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return Bytes(p, p + text.size() * 2);
}
Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The records as the engine's protocol lays them out, each built from the plain arguments of its export.
TEST_F(VolkitRequests, EachExportSendsItsRecord) {
    const std::u16string path = u"\\??\\C:\\Users\\alice\\images\\a.img";
    AutoVolumeRecord stored{};
    stored.DriveLetter = u'R';
    stored.MountFlags = 0xC;
    stored.Properties = 1;
    stored.VolumeSize = 64 * MiB;
    stored.FileSystem = 2;
    const RequestCase cases[] = {
        {"stored disk without label or image",
         [] { return VolkitAddAutoVolume(u'R', 0xC, 1, 64 * MiB, 2, nullptr, nullptr); }, IOCTL_MEMV_ADD_AUTO_VOLUME,
         BytesOf(stored)},
        {"save into the volume's own image", [] { return VolkitSaveImage(kVolume, SAVE_FLAG_CHANGED_BLOCKS); },
         IOCTL_MEMV_SAVE_IMAGE, Concat({BytesOf(SaveImageRequest{kVolume, SAVE_FLAG_CHANGED_BLOCKS, 0}), {0, 0}})},
        {"save into another file", [] { return VolkitSaveImageEx(kVolume, 0, u"C:\\Users\\alice\\images\\a.img"); },
         IOCTL_MEMV_SAVE_IMAGE,
         Concat({BytesOf(SaveImageRequest{kVolume, 0, (uint16_t)(path.size() * 2)}), Utf16(path), {0, 0}})},
        {"properties", [] { return VolkitSetProperties(kVolume, 1, 2); }, IOCTL_MEMV_SET_PROPERTIES,
         BytesOf(PropertiesRequest{kVolume, 1, 2})},
        {"autosave", [] { return VolkitSetFlushState(kVolume, 30, 3); }, IOCTL_MEMV_SET_FLUSH_STATE,
         BytesOf(AutoflushRequest{kVolume, 30, 3})},
        {"format with a cluster size",
         [] { return VolkitFormatVolume(kVolume, 1, FORMAT_OPTION_COMPRESS, 3 | (12u << 16), "DATA"); },
         IOCTL_MEMV_FORMAT_VOLUME,
         Concat({BytesOf(FormatRequest{FORMAT_OPTION_COMPRESS, kVolume, 3 | (12u << 16), 4, 1}), Ascii("DATA")})},
        {"image with a label",
         [] { return VolkitCreateImage(u"C:\\Users\\alice\\images\\a.img", 1, 2, 8 * MiB, 4, "IMG"); },
         IOCTL_MEMV_CREATE_IMAGE,
         Concat({BytesOf(CreateImageRequest{2, 8 * MiB, 1, 4, 3, (uint16_t)(path.size() * 2)}), Utf16(path),
                 Ascii("IMG")})},
        {"mount of a raw image",
         [] {
             MountResult result;
             return VolkitMountRawImage(u"\\??\\C:\\Users\\alice\\images\\a.img", MEMV_MOUNT_READ_ONLY, &result);
         },
         IOCTL_MEMV_MOUNT_IMAGE,
         Concat({BytesOf(MountImageRequest{MEMV_MOUNT_READ_ONLY | MEMV_MOUNT_RAW_IMAGE, (uint16_t)(path.size() * 2)}),
                 Utf16(path),
                 {0, 0}})},
        {"stored disk removal", [] { return VolkitDeleteAutoVolume(u'R'); }, IOCTL_MEMV_DELETE_AUTO_VOLUME,
         Bytes{'R', 0}},
    };
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        for (const RequestCase& c : cases) {
            SCOPED_TRACE(c.Name);
            uint32_t before = Requests(c.Code);
            c.Call();
            Bytes sent;
            ASSERT_EQ(Requests(c.Code, &sent), before + 1);
            EXPECT_EQ(sent, c.Expected);
        }
    });
}

// The stored-disk listing as the engine answers it while records come and go between the size probe and
// the read: a shorter reply is taken with its own count, a longer one makes the library read anew, and a
// reply whose count names records it does not hold fails with a reason of its own, not an earlier error.
TEST_F(VolkitRequests, StoredDiskListingsFollowTheReply) {
    auto listing = [](std::initializer_list<const char*> labels, uint32_t count) {
        Bytes reply(4);
        std::memcpy(reply.data(), &count, 4);
        for (const char* label : labels) {
            AutoVolumeRecord record{};
            record.DriveLetter = (uint16_t)label[0];
            record.LabelLength = (uint16_t)std::strlen(label);
            Bytes bytes = BytesOf(record);
            bytes.insert(bytes.end(), label, label + record.LabelLength);
            reply.insert(reply.end(), bytes.begin(), bytes.end());
        }
        return reply;
    };
    const Bytes one = listing({"R-one"}, 1), two = listing({"R-one", "S-two"}, 2);
    const struct {
        const char* Name;
        std::vector<Bytes> Replies; // probe, read, probe, read...
        uint8_t Result;
        std::vector<std::string> Labels;
        uint32_t Requests;
        DWORD Error;
    } cases[] = {
        {"a record deleted between", {two, one}, 1, {"R-one"}, 2, 0},
        {"a record added between", {one, two, two, two}, 1, {"R-one", "S-two"}, 4, 0},
        {"a count beyond the records", {listing({"R-one"}, 2)}, 0, {}, 2, ERROR_INVALID_DATA},
        {"a reply shorter than its count", {Bytes{1, 0}}, 0, {}, 1, ERROR_INVALID_DATA},
    };
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            ScriptAutoVolumes(c.Replies);
            const uint32_t before = Requests(IOCTL_MEMV_GET_AUTO_VOLUMES);
            SetLastError(ERROR_FILE_NOT_FOUND); // what an earlier call left
            AutoVolumeRecord* block = nullptr;
            uint32_t count = 0;
            ASSERT_EQ(VolkitGetAutoVolumes(&block, &count), c.Result);
            EXPECT_EQ(Requests(IOCTL_MEMV_GET_AUTO_VOLUMES) - before, c.Requests);
            if (!c.Result) {
                EXPECT_EQ(VolkitGetErrorCode(), c.Error);
                continue;
            }
            std::vector<std::string> labels;
            AutoVolumeRecord* record = block;
            for (uint32_t i = 0; i < count; i++, record = VolkitGetNextAutoVolume(record)) {
                char* label = VolkitGetAutoVolumeLabel(record);
                labels.emplace_back(label);
                VolkitFree(reinterpret_cast<void**>(&label));
            }
            EXPECT_EQ(labels, c.Labels);
            VolkitFree(reinterpret_cast<void**>(&block));
        }
        ScriptAutoVolumes({});
    });
}

} // namespace
