// Reads and writes of volume devices from user-mode threads: contents checked by the independent file-system
// checkers, the store's gates, read-only volumes, and who may open a volume device.
#include "VolumeTestSupport.h"

#include "CallerSid.h"
#include "CheckerTools.h"
#include "FormatStore.h"
#include "StoreGate.h"
#include "StoreIo.h"

#include <sim/Version.h>

#include <cstring>
#include <fstream>

namespace {

// Fixture for device I/O tests, with helpers that make a formatted, user-reachable volume and copy
// it sector by sector into a host image.
class VolumeIo : public VolumeTest {
protected:
    // A RAM volume formatted with the file system, made for all users and with a global link so that any
    // user may open it.
    VolumeObject* CreateFormatted(ULONGLONG length, ULONG fileSystem) {
        VolumeObject* volume = CreateRamVolume(length, MEMV_MOUNT_ALL_USERS);
        if (!volume) return nullptr;
        // Formatting writes straight into the store before anything opens the device; a failed
        // format is recorded as a test failure, but the volume is still returned and used.
        EXPECT_EQ(FormatStore(volume->Store, 0, fileSystem, "MEMVOL", 0, 0), STATUS_SUCCESS);
        SetVolumeFlags(volume, VOLUME_FLAG_LINKED);
        return volume;
    }

    // Reads every sector through the volume device from a user-mode thread into a host file.
    void DumpThroughDevice(VolumeObject* volume, const std::string& path) {
        sim::UserProcess app("dump.exe");
        std::u16string name = DeviceName(volume);
        // The store length is read before the user thread starts. The loop steps by whole MiB, so
        // every length used here is a multiple of MiB; otherwise the last read would cross the
        // end, and reads past the end fail.
        ULONGLONG length = volume->Store->StoreLength;
        app.Run([&] {
            HANDLE handle;
            ASSERT_EQ(OpenDevice(name, GENERIC_READ, &handle), STATUS_SUCCESS);
            std::ofstream out(path, std::ios::binary);
            std::vector<char> chunk(MiB);
            for (ULONGLONG at = 0; at < length; at += chunk.size()) {
                ULONG_PTR count = 0;
                // A failing ASSERT here only leaves the lambda, so the image stays short and the
                // checker that runs on it then fails too.
                ASSERT_EQ(ReadAt(handle, chunk.data(), (ULONG)chunk.size(), (LONGLONG)at, &count), STATUS_SUCCESS);
                ASSERT_EQ(count, chunk.size());
                // Only the bytes actually read are written, so the image ends exactly at
                // StoreLength, e.g. 32 MiB for the FAT16 case.
                out.write(chunk.data(), (std::streamsize)count);
            }
            NtClose(handle);
        });
    }
};

TEST_F(VolumeIo, FormattedVolumesReadBackThroughTheDevicePassTheCheckers) {
    RequireCheckers();
    struct Check {
        const char* Name;
        ULONGLONG Length;
        ULONG FileSystem;
        const char* Checker;
    };
    const Check checks[] = {
        {"FAT16", 32 * MiB, FILE_SYSTEM_FAT, "fsck.fat -n"},
        {"FAT32", 64 * MiB, FILE_SYSTEM_FAT32, "fsck.fat -n"},
        {"exFAT", 16 * MiB, FILE_SYSTEM_EXFAT, "fsck.exfat -n"},
    };
    TemporaryFolder folder;
    for (const Check& check : checks) {
        SCOPED_TRACE(check.Name);
        VolumeObject* volume = CreateFormatted(check.Length, check.FileSystem);
        ASSERT_NE(volume, nullptr);
        std::string image = folder.File(std::string(check.Name) + ".img");
        DumpThroughDevice(volume, image);
        // With -n the checkers only read the image and repair nothing; exit code 0 means they
        // found no error in what the device returned.
        CommandResult result = RunCommand(std::string(check.Checker) + " " + Quote(image));
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        // Each volume is unmounted before the next case, so the cases do not pile up in the volume
        // table.
        EXPECT_EQ(Unmount(volume, FALSE, TRUE), STATUS_SUCCESS);
    }
}

TEST_F(VolumeIo, WritesLandInTheStoreAndReadBack) {
    VolumeObject* volume = CreateRamVolume(4 * MiB, MEMV_MOUNT_ALL_USERS);
    ASSERT_NE(volume, nullptr);
    SetVolumeFlags(volume, VOLUME_FLAG_LINKED);
    std::vector<UCHAR> pattern(64 * 1024);
    // Neighbouring bytes differ (3, 10, 17, ...), so a read shifted by any small offset would not
    // match.
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (UCHAR)(i * 7 + 3);
    sim::UserProcess app("app.exe");
    std::u16string name = DeviceName(volume);
    app.Run([&] {
        HANDLE handle;
        ASSERT_EQ(OpenDevice(name, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
        ULONG_PTR count = 0;
        // The 64 KiB write covers 3 MiB + 4096 up to 3 MiB + 69632, well inside the 4 MiB store.
        EXPECT_EQ(WriteAt(handle, pattern.data(), (ULONG)pattern.size(), 3 * MiB + 4096, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, pattern.size());
        std::vector<UCHAR> back(pattern.size() + 512);
        // The read starts 512 bytes before the write (3584 = 4096 - 512). back[0..511] holds store
        // bytes never written, which are zero on a fresh RAM volume, and the pattern starts at
        // back[512].
        EXPECT_EQ(ReadAt(handle, back.data(), (ULONG)back.size(), 3 * MiB + 3584, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, back.size());
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), back.begin() + 512));
        EXPECT_EQ(std::count(back.begin(), back.begin() + 512, 0), 512);
        // Beyond the end the store's own answer passes through.
        EXPECT_LT(ReadAt(handle, back.data(), 4096, 4 * MiB, &count), 0);
        EXPECT_EQ(count, 0u);
        NtClose(handle);
    });
    std::vector<UCHAR> stored(pattern.size());
    IO_STATUS_BLOCK iosb{};
    // Reading the store memory directly, without the device, shows that the written data really
    // landed in the store.
    ASSERT_EQ(ReadStoreMemory(volume->Store, stored.data(), 3 * MiB + 4096, (ULONG)stored.size(), &iosb),
              STATUS_SUCCESS);
    EXPECT_EQ(stored, pattern);
    // Only the single device write is counted; the two reads add nothing to the write count.
    EXPECT_EQ(ReadSplitCounterGroup(&volume->Store->Counts, &StoreCounts::WriteCount), 1);
}

TEST_F(VolumeIo, GatesAndWriteProtection) {
    VolumeObject* readOnly = CreateRamVolume(MiB, MEMV_MOUNT_READ_ONLY | MEMV_MOUNT_ALL_USERS);
    VolumeObject* busy = CreateRamVolume(MiB, MEMV_MOUNT_ALL_USERS);
    ASSERT_TRUE(readOnly && busy);
    SetVolumeFlags(readOnly, VOLUME_FLAG_LINKED);
    SetVolumeFlags(busy, VOLUME_FLAG_LINKED);
    ULONG_PTR written = 0;
    IO_STATUS_BLOCK iosb{};
    UCHAR seed[512];
    std::memset(seed, 0x5E, sizeof seed);
    // An internal store write succeeds even on the read-only volume. That gives the store known
    // content, which the later comparison uses to prove that the refused device write changed
    // nothing.
    ASSERT_EQ(WriteStore(readOnly->Store, STORE_WRITE_INTERNAL, seed, 0, sizeof seed, &iosb), STATUS_SUCCESS);
    SetStoreFlags(busy->Store, STORE_FLAG_BUSY); // a save's transfer or flush runs
    sim::UserProcess app("app.exe");
    std::u16string readOnlyName = DeviceName(readOnly), busyName = DeviceName(busy);
    app.Run([&] {
        HANDLE handle;
        std::vector<UCHAR> data(4096, 0xA1);
        ASSERT_EQ(OpenDevice(readOnlyName, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
        // Opening with write access succeeds; only the write itself is refused, and the written
        // count stays 0.
        EXPECT_EQ(WriteAt(handle, data.data(), (ULONG)data.size(), 0, &written), STATUS_MEDIA_WRITE_PROTECTED);
        EXPECT_EQ(written, 0u);
        NtClose(handle);
        ASSERT_EQ(OpenDevice(busyName, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
        // While the store is busy, both reads and writes are refused with the same status.
        EXPECT_EQ(ReadAt(handle, data.data(), (ULONG)data.size(), 0), STATUS_FILE_LOCK_CONFLICT);
        EXPECT_EQ(WriteAt(handle, data.data(), (ULONG)data.size(), 0), STATUS_FILE_LOCK_CONFLICT);
        NtClose(handle);
    });
    // The busy bit is cleared again so that the volume is usable for teardown.
    ClearStoreFlags(busy->Store, STORE_FLAG_BUSY);
    UCHAR back[512];
    ASSERT_EQ(ReadStoreMemory(readOnly->Store, back, 0, sizeof back, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back, seed, sizeof back), 0) << "the refused write changed nothing";
}

// User and kernel openers of the volume device itself against volumes without a link, with a
// session-private link and with a global link; the private and unlinked volumes carry the session and logon
// of their last letter.
TEST_F(VolumeIo, OpenCheckOnSessionAndLogon) {
    enum Link { Unlinked, Private, Global };
    struct Case {
        const char* Name;
        Link Kind;
        bool Kernel;
        bool SameSession;
        bool SameLogon;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"kernel, unlinked", Unlinked, true, false, false, STATUS_SUCCESS},
        {"kernel, private", Private, true, false, false, STATUS_SUCCESS},
        {"user, unlinked, match", Unlinked, false, true, true, STATUS_SUCCESS},
        {"user, unlinked, other session", Unlinked, false, false, true, STATUS_ACCESS_DENIED},
        {"user, unlinked, other logon", Unlinked, false, true, false, STATUS_ACCESS_DENIED},
        {"user, private, match", Private, false, true, true, STATUS_SUCCESS},
        {"user, private, other session", Private, false, false, true, STATUS_ACCESS_DENIED},
        {"user, private, other logon", Private, false, true, false, STATUS_ACCESS_DENIED},
        {"user, global, match", Global, false, true, true, STATUS_SUCCESS},
        {"user, global, other session and logon", Global, false, false, false, STATUS_SUCCESS},
    };
    VolumeObject* volume = CreateRamVolume(MiB, MEMV_MOUNT_ALL_USERS);
    ASSERT_NE(volume, nullptr);
    std::u16string name = DeviceName(volume);
    // Only LowPart of the owner LUID is stored in LogonId, so the logon comparison depends on that
    // part: 0x7001 matches and 0x7002 does not.
    const LUID owner{0x7001, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The link bit is cleared on every round so that an Unlinked case never inherits the
        // previous case's link; the session and logon are reset for the same reason.
        ClearVolumeFlags(volume, VOLUME_FLAG_LINKED);
        volume->SessionLocal = c.Kind == Private;
        if (c.Kind != Unlinked) SetVolumeFlags(volume, VOLUME_FLAG_LINKED);
        volume->SessionId = 2;
        volume->LogonId = owner.LowPart;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto open = [&] {
            HANDLE handle;
            status = OpenDevice(name, kDirectOpen, &handle);
            if (NT_SUCCESS(status)) NtClose(handle);
        };
        // The kernel cases open from the test thread itself, with no user identity, and are
        // expected to succeed whatever the session or logon.
        if (c.Kernel) {
            open();
        } else {
            // Session 2 matches the volume's SessionId and 3 does not. With a global link, even a
            // caller that matches neither is admitted.
            sim::UserIdentity who{"alice", false, c.SameSession ? 2u : 3u, c.SameLogon ? owner : LUID{0x7002, 0}};
            sim::UserProcess app("app.exe", who);
            app.Run(open);
        }
        EXPECT_EQ(status, c.Expected);
        // After each case, whether it succeeded and closed or was refused, no open remains
        // counted.
        EXPECT_EQ(volume->OpenCount, 0);
    }
}

TEST_F(VolumeIo, DeviceAccessFollowsTheMountFlags) {
    // Without MEMV_MOUNT_ALL_USERS the creator gets full access and other users none; with it, every user.
    sim::UserIdentity creator{"carol", false, 1, {0x8100, 0}};
    sim::UserIdentity other{"dave", false, 1, {0x8200, 0}};
    VolumeObject* privateVolume = nullptr;
    sim::UserProcess app("creator.exe", creator);
    app.Run([&] {
        // The volume is created inside the creator's process, so the caller SID recorded as
        // CreatorSid is carol's.
        privateVolume = CreateRamVolume(MiB);
        PSID mine = nullptr;
        ASSERT_EQ(QueryCallerSid(&mine), STATUS_SUCCESS);
        ASSERT_TRUE(privateVolume && privateVolume->CreatorSid);
        EXPECT_TRUE(RtlEqualSid(mine, privateVolume->CreatorSid)) << "the creator is recorded";
        // The SID returned by QueryCallerSid is freed here once it has been compared.
        PoolFreeRoutine(&mine);
    });
    ASSERT_NE(privateVolume, nullptr);
    VolumeObject* shared = CreateRamVolume(MiB, MEMV_MOUNT_ALL_USERS);
    ASSERT_NE(shared, nullptr);
    // Both volumes get a link, so either user can reach them by name; what remains to decide
    // access is the device's security.
    for (VolumeObject* volume : {privateVolume, shared}) SetVolumeFlags(volume, VOLUME_FLAG_LINKED);
    auto openAs = [&](const sim::UserIdentity& who, VolumeObject* volume, ACCESS_MASK access) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::u16string name = DeviceName(volume);
        sim::UserProcess process("open.exe", who);
        process.Run([&] {
            HANDLE handle;
            status = OpenDevice(name, access, &handle);
            if (NT_SUCCESS(status)) NtClose(handle);
        });
        return status;
    };
    EXPECT_EQ(openAs(creator, privateVolume, GENERIC_READ | GENERIC_WRITE), STATUS_SUCCESS);
    // The other user is refused even plain read access to the private volume.
    EXPECT_EQ(openAs(other, privateVolume, GENERIC_READ), STATUS_ACCESS_DENIED);
    EXPECT_EQ(openAs(other, privateVolume, GENERIC_READ | GENERIC_WRITE), STATUS_ACCESS_DENIED);
    EXPECT_EQ(openAs(other, shared, GENERIC_READ | GENERIC_WRITE), STATUS_SUCCESS);
}

// The mandatory label of an all-users volume device: S-1-16-4096 (low), no write up; none before Vista.
struct Label {
    // Present is false when the device has no security descriptor, no SACL, or a SACL that does
    // not hold exactly one ACE.
    bool Present;
    UCHAR Type;
    ACCESS_MASK Mask;
    ULONG Rid;
};
Label LabelOf(PDEVICE_OBJECT device) {
    Label label{false, 0, 0, 0};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    BOOLEAN allocated = FALSE;
    if (!NT_SUCCESS(ObGetObjectSecurity(device, &descriptor, &allocated)) || !descriptor) return label;
    BOOLEAN present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    if (NT_SUCCESS(RtlGetSaclSecurityDescriptor(descriptor, &present, &sacl, &defaulted)) && present && sacl &&
        sacl->AceCount == 1) {
        PACCESS_ALLOWED_ACE ace = nullptr;
        // A mandatory label ACE has the same layout as an access-allowed ACE (header, mask,
        // SidStart), so it is read through that type.
        RtlGetAce(sacl, 0, reinterpret_cast<PVOID*>(&ace));
        auto* sid = reinterpret_cast<PSID>(&ace->SidStart);
        // Rid is the SID's first sub-authority: for the low level it is
        // SECURITY_MANDATORY_LOW_RID, 4096, the last part of S-1-16-4096.
        label = {true, ace->Header.AceType, ace->Mask, *RtlSubAuthoritySid(sid, 0)};
        // The last byte of the identifier authority is 16, the mandatory label authority.
        EXPECT_EQ(RtlIdentifierAuthoritySid(sid)->Value[5], 16);
    }
    // The descriptor is released with the allocated flag that ObGetObjectSecurity returned.
    ObReleaseObjectSecurity(descriptor, allocated);
    return label;
}

TEST_F(VolumeIo, AllUsersVolumesCarryALowLabelWhereLabelsExist) {
    VolumeObject* shared = CreateRamVolume(MiB, MEMV_MOUNT_ALL_USERS);
    VolumeObject* own = CreateRamVolume(MiB);
    ASSERT_TRUE(shared && own);
    Label label = LabelOf(shared->Device);
    EXPECT_TRUE(label.Present);
    EXPECT_EQ(label.Type, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
    EXPECT_EQ(label.Mask, (ACCESS_MASK)SYSTEM_MANDATORY_LABEL_NO_WRITE_UP);
    EXPECT_EQ(label.Rid, (ULONG)SECURITY_MANDATORY_LOW_RID);
    EXPECT_FALSE(LabelOf(own->Device).Present);

    // Version 5.1 is earlier than Vista. The version is restored before the ASSERT below, so that
    // an early return cannot leave the older version set for later tests.
    sim::SetWindowsVersion(5, 1, 2600);
    VolumeObject* old = CreateRamVolume(MiB, MEMV_MOUNT_ALL_USERS);
    sim::SetWindowsVersion(10, 0, 19045);
    ASSERT_NE(old, nullptr);
    EXPECT_FALSE(LabelOf(old->Device).Present);
    for (VolumeObject* volume : {shared, own, old}) EXPECT_EQ(Unmount(volume, FALSE, FALSE), STATUS_SUCCESS);
}

// A file system in use cannot be locked: a plain unmount fails and leaves the volume online and whole; a
// forced one dismounts it without the lock.
TEST_F(VolumeIo, UnmountOfAVolumeInUse) {
    VolumeObject* volume = CreateFormatted(32 * MiB, FILE_SYSTEM_FAT);
    ASSERT_NE(volume, nullptr);
    std::u16string name = DeviceName(volume);
    sim::UserProcess app("app.exe");
    HANDLE handle = nullptr;
    // The handle is opened in the user process and kept across the later Run calls; this open
    // mounts FAT on the device.
    app.Run([&] { ASSERT_EQ(OpenDevice(name, GENERIC_READ, &handle), STATUS_SUCCESS); }); // mounts FAT
    // VPB_MOUNTED on the device's VPB shows that a file system is now mounted on it.
    ASSERT_TRUE(volume->Device->Vpb && (volume->Device->Vpb->Flags & VPB_MOUNTED));

    ClearVolumeFlags(volume, VOLUME_FLAG_ONLINE); // as an accepted unmount request does
    // A plain removal must lock the file system that is in use. The lock fails, so the removal
    // fails and puts the volume back online.
    NTSTATUS status = RequestVolumeRemoval(volume, FALSE, FALSE);
    EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
    EXPECT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_ONLINE)) << "the failed offline leaves it online";
    EXPECT_FALSE(VolumeHasFlags(volume, VOLUME_FLAG_DEVICE_REMOVED));
    ASSERT_NE(volume->Device, nullptr);
    app.Run([&] {
        UCHAR sector[512];
        // The same handle still reads, so the failed removal left the device and its file system
        // working.
        EXPECT_EQ(ReadAt(handle, sector, sizeof sector, 0), STATUS_SUCCESS);
    });

    Forget(volume);
    ClearVolumeFlags(volume, VOLUME_FLAG_ONLINE);
    EXPECT_EQ(RequestVolumeRemoval(volume, TRUE, TRUE), STATUS_SUCCESS);
    // The forced removal dismounts without the lock, and sets both the forced-offline and
    // device-removed bits.
    EXPECT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_FORCED_OFFLINE | VOLUME_FLAG_DEVICE_REMOVED));
    app.Run([&] {
        UCHAR sector[512];
        EXPECT_LT(ReadAt(handle, sector, sizeof sector, 0), 0) << "the dismounted file system refuses";
        NtClose(handle);
    });
    // Once the last handle is closed, the housekeeping pass destroys the volume and the table
    // becomes empty.
    RunHousekeepingPass();
    EXPECT_EQ(VolumeTable->List->Count, 0);
}

} // namespace
