// Who may open a volume's device: its creator (in the session and logon it created the volume from),
// administrators and SYSTEM; other users only when the volume was made for all users. Volumes made
// through the control device, opened through the volume device, as programs do.
#include "HandlerTestSupport.h"
#include "IdentityCalls.h"

namespace {

const sim::UserIdentity kAlice{"alice", false, 2, {0x9001, 0}};
const sim::UserIdentity kAliceElsewhere{"alice", false, 3, {0x9003, 0}};

// The creator's session and logon are the volume's from its creation: its own opens for attributes only
// (which reach the engine, not a file system) pass, those from another session and logon do not.
TEST_F(EngineDriverTest, TheCreatorOpensItsOwnVolumeForAttributes) {
    for (uint32_t flags : {0u, (uint32_t)MEMV_MOUNT_ALL_USERS}) {
        SCOPED_TRACE(flags);
        std::u16string device;
        uint64_t handle = CreateAs(kAlice, flags, &device);
        sim::UserProcess process("query.exe", kAlice);
        process.Run([&] {
            EngineClient engine;
            VolumeInfoReply info{};
            ASSERT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
            uint32_t session = info.SessionId;
            uint64_t logon = info.LogonId;
            EXPECT_EQ(session, kAlice.SessionId);
            EXPECT_EQ(logon, (uint64_t)kAlice.LogonId.LowPart);
        });
        EXPECT_EQ(OpenAs(kAlice, device, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
        EXPECT_EQ(OpenAs(kAlice, device, GENERIC_READ), STATUS_SUCCESS);
        EXPECT_EQ(OpenAs(kAliceElsewhere, device, FILE_READ_ATTRIBUTES), STATUS_ACCESS_DENIED);
        UnmountAs(kAlice, handle);
        Settle();
    }
}

// The volume device's descriptor: without MEMV_MOUNT_ALL_USERS only the creator, administrators and SYSTEM
// may open it, for reading as for writing; with it, every user. An unlinked volume also takes user-mode
// opens only from the creator's session and logon, so every opener here is in them: the descriptor is
// what decides.
TEST_F(EngineDriverTest, RawOpensOfAPrivateVolumeAreTheCreatorsAdministratorsAndSystems) {
    sim::UserIdentity bob{"bob", false, kAlice.SessionId, kAlice.LogonId};
    sim::UserIdentity admin{"ann", true, kAlice.SessionId, kAlice.LogonId};
    sim::UserIdentity system = sim::SystemUser();
    system.SessionId = kAlice.SessionId;
    system.LogonId = kAlice.LogonId;
    struct Case {
        const char* Name;
        const sim::UserIdentity* Who;
        uint32_t MountFlags;
        ACCESS_MASK Access;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"creator reads", &kAlice, 0, GENERIC_READ, STATUS_SUCCESS},
        {"creator writes", &kAlice, 0, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {"another user reads", &bob, 0, GENERIC_READ, STATUS_ACCESS_DENIED},
        {"another user writes", &bob, 0, GENERIC_READ | GENERIC_WRITE, STATUS_ACCESS_DENIED},
        {"another user's attributes", &bob, 0, FILE_READ_ATTRIBUTES, STATUS_ACCESS_DENIED},
        {"administrator reads", &admin, 0, GENERIC_READ, STATUS_SUCCESS},
        {"administrator writes", &admin, 0, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {"SYSTEM writes", &system, 0, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {"all users: creator writes", &kAlice, MEMV_MOUNT_ALL_USERS, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {"all users: another user reads", &bob, MEMV_MOUNT_ALL_USERS, GENERIC_READ, STATUS_SUCCESS},
        {"all users: another user writes", &bob, MEMV_MOUNT_ALL_USERS, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {"all users: administrator writes", &admin, MEMV_MOUNT_ALL_USERS, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
    };
    std::u16string devices[2];
    uint64_t handles[2] = {CreateAs(kAlice, 0, &devices[0]), CreateAs(kAlice, MEMV_MOUNT_ALL_USERS, &devices[1])};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(OpenAs(*c.Who, devices[c.MountFlags ? 1 : 0], c.Access), c.Expected);
    }
    for (uint64_t handle : handles) UnmountAs(kAlice, handle);
    Settle();
}

// The engine's volume records, as the pool holds them.
std::set<const void*> VolumeRecords() {
    std::set<const void*> records;
    for (const auto& block : sim::LivePoolBlocks("VVol")) records.insert(block.Address);
    return records;
}

// A handle names the volume it was given for and no other. Volumes made and ended in turn by two users
// (until a new one's record lies where an ended one's lay, as the pool gives freed blocks again): every new
// handle is new, and every ended volume's handle, sent by that volume's creator, answers
// STATUS_INVALID_HANDLE, and neither formats nor unmounts the newer volume.
TEST_F(EngineDriverTest, AnEndedVolumesHandleNamesNoLaterVolume) {
    const sim::UserIdentity kBob{"bob", false, 4, {0x9004, 0}};
    struct Ended {
        uint64_t Handle;
        const sim::UserIdentity* Creator;
    };
    std::vector<Ended> ended;
    std::set<const void*> places;
    int reusedAt = -1;
    for (int round = 0; round < 32 && (reusedAt < 0 || round <= reusedAt + 1); round++) {
        SCOPED_TRACE(round);
        const sim::UserIdentity& who = round % 2 ? kBob : kAlice;
        const std::set<const void*> before = VolumeRecords();
        const uint64_t handle = CreateAs(who, 0, nullptr, FILE_SYSTEM_FAT);
        ASSERT_NE(handle, 0u);
        for (const void* record : VolumeRecords()) {
            if (!before.count(record) && places.count(record) && reusedAt < 0) reusedAt = round;
            if (!before.count(record)) places.insert(record);
        }
        for (const Ended& old : ended) EXPECT_NE(old.Handle, handle) << "a handle given again";
        for (const sim::UserIdentity* creator : {&kAlice, &kBob}) {
            sim::UserProcess process("stale.exe", *creator);
            process.Run([&] {
                EngineClient engine;
                for (const Ended& old : ended) {
                    if (old.Creator != creator) continue;
                    VolumeInfoReply info{};
                    EXPECT_EQ(engine.Query(old.Handle, &info), STATUS_INVALID_HANDLE);
                    EXPECT_EQ(engine.Format(old.Handle, FILE_SYSTEM_FAT, 0, "STALE"), STATUS_INVALID_HANDLE);
                    EXPECT_EQ(engine.Unmount(old.Handle, true, false), STATUS_INVALID_HANDLE);
                }
            });
        }
        UnmountAs(who, handle);
        Settle();
        ended.push_back({handle, &who});
    }
    std::printf("a volume record was placed where an ended one lay in round %d (-1: never)\n", reusedAt);
}

} // namespace
