// The volume exports against the running engine: arguments refused before any request, RAM volumes and
// images through their life, the engine's refusals as Win32 codes, a new volume never left out of reach,
// the cache, and another user's volume.
#include "VolkitTestSupport.h"

#include "LibraryState.h"

#include <fstream>

namespace {

// Fixture for the volume tests: the library is initialized in alice's program with RecordEvent as
// its callback, so every event lands in the shared EventLog, which the base SetUp has already
// cleared.
class VolkitVolumes : public VolkitTest {
protected:
    // The base SetUp must run first, because it creates the machine, loads the engine and starts
    // the program that InApp runs in.
    void SetUp() override {
        VolkitTest::SetUp();
        // The assertion sits inside the lambda, so a failed initialization ends the lambda and
        // marks the test failed, and the error code is printed with it.
        InApp([] { ASSERT_EQ(VolkitInitialize(RecordEvent), 1) << VolkitGetErrorCode(); });
    }
};

// Each export's own checks, before anything reaches the engine (which would answer otherwise).
TEST_F(VolkitVolumes, ArgumentsAreRefusedWithTheirCodes) {
    // Every case runs on a thread of alice's program, because the library's cache and last-error
    // code belong to the program that initialized it.
    InApp([] {
        MountResult result{};
        uint32_t count = 0;
        uint64_t* handles = nullptr;
        char16_t* text = nullptr;
        VolumeInformation information{};
        uint16_t letter = 0;
        // This handle is never created by the test, so it is absent from the library's cache and
        // unknown to the engine, as the expected codes bear out.
        const uint64_t unknown = 0x123456789ull;
        const uint16_t letters[] = {u'S'};
        // Each case pairs a call with the Win32 code it must leave behind. Handle 0 and null
        // outputs are refused as bad parameters. An empty path is refused as a bad name. Lookups
        // that go through the cache give ERROR_OBJECT_NOT_FOUND for the unknown handle, while
        // queries give ERROR_INVALID_HANDLE.
        const ArgumentCase cases[] = {
            {"create image without a path", [] { return VolkitCreateImage(nullptr, 0, 1, MiB, 1, nullptr); },
             ERROR_INVALID_PARAMETER},
            {"create image with an empty path", [] { return VolkitCreateImage(u"", 0, 1, MiB, 1, nullptr); },
             ERROR_INVALID_NAME},
            {"mount with the raw flag", [&] { return VolkitMountImage(u"C:\\a.img", MEMV_MOUNT_RAW_IMAGE, &result); },
             ERROR_INVALID_PARAMETER},
            {"mount with the memory flag", [&] { return VolkitMountImage(u"C:\\a.img", MEMV_MOUNT_MEMORY, &result); },
             ERROR_INVALID_PARAMETER},
            {"raw mount with the memory flag",
             [&] { return VolkitMountRawImage(u"C:\\a.img", MEMV_MOUNT_MEMORY, &result); }, ERROR_INVALID_PARAMETER},
            {"mount without a result", [] { return VolkitMountImage(u"C:\\a.img", 0, nullptr); },
             ERROR_INVALID_PARAMETER},
            {"mount of an empty path", [&] { return VolkitMountRawImage(u"", 0, &result); }, ERROR_INVALID_NAME},
            {"create without a result", [] { return VolkitCreateMemoryVolume(MiB, nullptr, 0, nullptr); },
             ERROR_INVALID_PARAMETER},
            {"create with an empty image path", [&] { return VolkitCreateMemoryVolume(MiB, u"", 0, &result); },
             ERROR_INVALID_NAME},
            {"unmount of handle 0", [] { return VolkitUnmountEx(0, 1, 0); }, ERROR_INVALID_PARAMETER},
            {"unmount of a volume not cached", [&] { return VolkitUnmount(unknown, 1); }, ERROR_OBJECT_NOT_FOUND},
            {"query without a record", [&] { return VolkitQueryVolumeInformation(unknown, nullptr); },
             ERROR_INVALID_PARAMETER},
            {"query of an unknown volume", [&] { return VolkitQueryVolumeInformation(unknown, &information); },
             ERROR_INVALID_HANDLE},
            {"letter of an unknown volume", [&] { return VolkitQueryVolumeLetter(unknown, &letter); },
             ERROR_INVALID_HANDLE},
            {"volumes without a count", [&] { return VolkitGetVolumes(nullptr, &handles); }, ERROR_INVALID_PARAMETER},
            {"volumes without an array", [&] { return VolkitGetVolumes(&count, nullptr); }, ERROR_INVALID_PARAMETER},
            {"find by a digit", [] { return VolkitFindVolumeByLetter(u'1', nullptr); }, ERROR_INVALID_PARAMETER},
            {"find a letter nobody has", [] { return VolkitFindVolumeByLetter(u'r', nullptr); },
             ERROR_OBJECT_NOT_FOUND},
            {"device name without an output", [&] { return VolkitGetDeviceName(unknown, nullptr); },
             ERROR_INVALID_PARAMETER},
            {"image path of an unknown volume", [&] { return VolkitGetImageFilePath(unknown, &text); },
             ERROR_INVALID_HANDLE},
            {"save of handle 0", [] { return VolkitSaveImage(0, 0); }, ERROR_INVALID_PARAMETER},
            {"save to an empty path", [&] { return VolkitSaveImageEx(unknown, 0, u""); }, ERROR_INVALID_NAME},
            {"properties of handle 0", [] { return VolkitSetProperties(0, 1, 0); }, ERROR_INVALID_PARAMETER},
            {"autosave of handle 0", [] { return VolkitSetFlushState(0, 10, 0); }, ERROR_INVALID_PARAMETER},
            {"format of handle 0", [] { return VolkitFormatVolume(0, 0, 0, 1, nullptr); }, ERROR_INVALID_PARAMETER},
            {"format with file system 5 and a cluster size",
             [&] { return VolkitFormatVolume(unknown, 0, 0, 5 | (12u << FILE_SYSTEM_CLUSTER_SHIFT), nullptr); },
             ERROR_INVALID_PARAMETER},
            {"link of handle 0", [] { return VolkitCreateLink(0, 1, u'R', 0); }, ERROR_INVALID_PARAMETER},
            {"link to a digit", [&] { return VolkitCreateLink(unknown, 1, u'1', 0); }, ERROR_INVALID_PARAMETER},
            {"link with a count and no letters",
             [&] { return VolkitCreateLinkEx(unknown, 1, MEMV_ALL_PARTITIONS, u'R', nullptr, 1, 0, 0); },
             ERROR_INVALID_PARAMETER},
            {"link of a volume not cached",
             [&] { return VolkitCreateLinkEx(unknown, 1, MEMV_ALL_PARTITIONS, u'R', letters, 1, 0, 0); },
             ERROR_OBJECT_NOT_FOUND},
            {"link removal of handle 0", [] { return VolkitDeleteLink(0, MEMV_ALL_PARTITIONS); },
             ERROR_INVALID_PARAMETER},
            {"link removal of a volume not cached", [&] { return VolkitDeleteLink(unknown, MEMV_ALL_PARTITIONS); },
             ERROR_OBJECT_NOT_FOUND},
            {"file test without a path", [] { return VolkitIsFileExists(nullptr); }, ERROR_INVALID_PARAMETER},
            {"engine installation from a relative path",
             [] { return VolkitInstallEngine(u"x", 0, u"a.sys", u"b.inf", 0, nullptr); }, ERROR_INVALID_NAME},
            {"engine removal", [] { return VolkitUninstallEngine(u"a.sys", u"b.inf"); }, ERROR_INVALID_NAME},
            {"engine start by a standard user", [] { return VolkitStartEngine(); }, ERROR_ACCESS_DENIED},
            {"restart by a standard user", [] { return VolkitReboot(1); }, ERROR_NOT_ALL_ASSIGNED},
        };
        // The cases run in table order, and each one is checked on its own.
        for (const ArgumentCase& c : cases) {
            // The case name is attached to any failure, so a failing row can be told apart from
            // the others.
            SCOPED_TRACE(c.Name);
            // The last error is cleared first, so a code left by an earlier case cannot pass for
            // this one's.
            SetLastError(0);
            EXPECT_EQ(c.Call(), 0);
            EXPECT_EQ(VolkitGetErrorCode(), c.Error);
        }
        // Nothing to change asks nothing, even of a volume the engine does not know.
        EXPECT_EQ(VolkitSetProperties(unknown, 0, 0), 1);
    });
}

// One RAM volume is followed from creation through queries, properties and saving to unmount and
// its destruction by housekeeping.
TEST_F(VolkitVolumes, ARamVolumeThroughItsLife) {
    InApp([&] {
        uint64_t volume = CreateVolume(16 * MiB, FILE_SYSTEM_FAT);
        ASSERT_NE(volume, 0u);
        // The list holds exactly this volume, because SetUp starts with none and the base TearDown
        // unmounts whatever is left.
        EXPECT_EQ(Volumes(), std::vector<uint64_t>{volume});

        VolumeInformation information;
        // Every byte is set to 0xFF first, so any field the query does not write keeps 0xFF. This
        // is how the letters past AdditionalLetterCount are shown to stay untouched.
        std::memset(&information, 0xFF, sizeof(information));
        ASSERT_EQ(VolkitQueryVolumeInformation(volume, &information), 1);
        EXPECT_EQ(+information.VolumeHandle, volume);
        EXPECT_EQ(+information.VolumeSize, 16 * MiB);
        EXPECT_NE(information.Flags & VOLUME_FLAG_MEMORY, 0u);
        EXPECT_EQ(+information.DriveLetter, 0u);
        EXPECT_EQ(+information.SessionId, kAlice.SessionId);
        // alice's logon id is {0x7001, 0}, so only its low part is compared with the 64-bit field.
        EXPECT_EQ(+information.LogonId, (uint64_t)kAlice.LogonId.LowPart);
        EXPECT_EQ(+information.AdditionalLetterCount, 0u);
        EXPECT_EQ(+information.AdditionalLetters[0], 0xFFFFu) << "letters beyond the count stay as they were";
        uint16_t letter = 0xFFFF;
        EXPECT_EQ(VolkitQueryVolumeLetter(volume, &letter), 1);
        EXPECT_EQ(letter, 0u);

        char16_t* name = nullptr;
        // The returned string is allocated by the library, and it is released below through
        // VolkitFree, which takes the pointer's address.
        ASSERT_EQ(VolkitGetDeviceName(volume, &name), 1);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::u16string(name).rfind(u"\\Device\\", 0), 0u);
        VolkitFree(reinterpret_cast<void**>(&name));
        // The pointer starts as a non-null marker, so the check below proves the export wrote
        // nullptr rather than leaving it as it was.
        char16_t* path = reinterpret_cast<char16_t*>(1);
        EXPECT_EQ(VolkitGetImageFilePath(volume, &path), 1);
        EXPECT_EQ(path, nullptr) << "a RAM volume without an image has no image path";

        EXPECT_EQ(VolkitSetProperties(volume, VOLUME_PROPERTY_SAVE_ON_SHUTDOWN, 0), 1);
        ASSERT_EQ(VolkitQueryVolumeInformation(volume, &information), 1);
        // After the call, the query reports exactly the one property that was set.
        EXPECT_EQ(+information.Properties, (uint32_t)VOLUME_PROPERTY_SAVE_ON_SHUTDOWN);
        // Timed saves need an image: the engine's refusal arrives as its Win32 code.
        EXPECT_EQ(VolkitSetFlushState(volume, 60, SAVE_FLAG_FLUSH_FILE_SYSTEM), 0);
        // The refusal comes from the engine, because this volume has no image behind it.
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_BAD_COMMAND);
        // An explicit save to a named path works even for a volume that has no image.
        EXPECT_EQ(VolkitSaveImageEx(volume, 0, ImagePath("saved.img").c_str()), 1) << VolkitGetErrorCode();
        EXPECT_EQ(VolkitIsFileExists(ImagePath("saved.img").c_str()), 1);
        EXPECT_EQ(VolkitIsMemoryVolume(u'R'), 0) << "the volume has no letter";

        // The unmount request only marks the volume. The volume is destroyed later, by
        // housekeeping.
        EXPECT_EQ(VolkitUnmountEx(volume, 1, 1), 1) << VolkitGetErrorCode();
    });
    // Settle runs outside the program, so housekeeping can destroy the volume; only after that is
    // the list empty.
    Settle();
    InApp([] { EXPECT_EQ(Volumes(), std::vector<uint64_t>{}); });
}

// Creating an image over an existing file needs Overwrite: without it the engine refuses, and the export
// reports that refusal, never a success. A path beginning with a backslash goes to the engine as it is.
TEST_F(VolkitVolumes, ImagesAreCreatedReplacedOnlyWhenAskedAndMounted) {
    InApp([&] {
        const std::u16string dos = ImagePath("disk.img");
        // The NT form of the same file is used for the overwriting create below.
        const std::u16string nt = u"\\??\\" + dos;
        ASSERT_EQ(VolkitCreateImage(dos.c_str(), 0, IMAGE_KIND_VOLUME, 8 * MiB, FILE_SYSTEM_FAT, "IMAGE"), 1)
            << VolkitGetErrorCode();
        // The check is "at least", not an exact size, because the file holds the 8 MiB volume and
        // may be larger.
        EXPECT_EQ(fs::file_size(HostImage("disk.img")) >= 8 * MiB, true);
        // The last error is cleared, so the ERROR_ALREADY_EXISTS checked below must come from this
        // call.
        SetLastError(0);
        EXPECT_EQ(VolkitCreateImage(dos.c_str(), 0, IMAGE_KIND_VOLUME, 8 * MiB, FILE_SYSTEM_FAT, nullptr), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_ALREADY_EXISTS);
        // With Overwrite set and the NT path, the existing file is replaced.
        EXPECT_EQ(VolkitCreateImage(nt.c_str(), 1, IMAGE_KIND_VOLUME, 8 * MiB, FILE_SYSTEM_FAT, nullptr), 1)
            << VolkitGetErrorCode();

        MountResult result{};
        ASSERT_EQ(VolkitMountImage(dos.c_str(), 0, &result), 1) << VolkitGetErrorCode();
        EXPECT_EQ(+result.NtStatus, 0u);
        EXPECT_EQ(+result.ImageStatus, 0u);
        char16_t* path = nullptr;
        ASSERT_EQ(VolkitGetImageFilePath(result.VolumeHandle, &path), 1);
        ASSERT_NE(path, nullptr);
        // The image path is reported in the DOS form it was mounted with, not in the NT form it
        // was last created through.
        EXPECT_EQ(std::u16string(path), dos);
        VolkitFree(reinterpret_cast<void**>(&path));
        EXPECT_EQ(VolkitUnmount(result.VolumeHandle, 1), 1) << VolkitGetErrorCode();

        // The image loaded into RAM (once the mount let go of the file): a RAM volume with an image saves
        // itself on a timer.
        Settle();
        // The file must be free again, which the Settle above waited for, before it can be loaded
        // into RAM.
        MountResult loaded{};
        ASSERT_EQ(VolkitCreateMemoryVolume(0, dos.c_str(), 0, &loaded), 1) << VolkitGetErrorCode();
        ASSERT_EQ(+loaded.NtStatus, 0u);
        EXPECT_EQ(VolkitSetFlushState(loaded.VolumeHandle, 60, SAVE_FLAG_FLUSH_FILE_SYSTEM), 1) << VolkitGetErrorCode();
        EXPECT_EQ(VolkitSaveImage(loaded.VolumeHandle, 0), 1) << VolkitGetErrorCode();
        EXPECT_EQ(VolkitUnmount(loaded.VolumeHandle, 1), 1) << VolkitGetErrorCode();
        Settle();

        // A file that is no image: the mount request succeeds and its outcome is in the record.
        std::ofstream(HostImage("zeros.img"), std::ios::binary) << std::string(1 * MiB, '\0');
        // A file of 1 MiB of zeros stands in for something that is not an image.
        MountResult bad{};
        // The export returns 1 here, because the request itself succeeded; the failure is reported
        // only in the record.
        ASSERT_EQ(VolkitMountImage(ImagePath("zeros.img").c_str(), 0, &bad), 1);
        EXPECT_EQ(+bad.ImageStatus, (uint32_t)IMAGE_STATUS_BAD_SIGNATURE);
        EXPECT_EQ(+bad.VolumeHandle, 0u);
        // No volume was made, so the list stays empty.
        EXPECT_EQ(Volumes(), std::vector<uint64_t>{});
    });
}

// A label's length travels in 16 bits: a longer label is refused before any request, never cut to the
// length's low bits (65,540 bytes would arrive as a label of 4).
TEST_F(VolkitVolumes, LabelsBeyondSixteenBitsAreRefused) {
    InApp([&] {
        // The label is 0x10000 + 4 bytes long, one more than the 16-bit length can carry.
        const std::string label(0x10000 + 4, 'A');
        // A real volume is created, so the format case reaches the length check with a valid
        // handle rather than failing on the handle.
        const uint64_t volume = CreateVolume(4 * MiB, FILE_SYSTEM_FAT);
        MountResult result{};
        const ArgumentCase cases[] = {
            {"image",
             [&] {
                 return VolkitCreateImage(ImagePath("long.img").c_str(), 0, IMAGE_KIND_VOLUME, 4 * MiB, FILE_SYSTEM_FAT,
                                          label.c_str());
             },
             ERROR_LABEL_TOO_LONG},
            {"RAM volume",
             [&] {
                 return VolkitCreateMemoryVolumeEx(4 * MiB, nullptr, 0, 0, FILE_SYSTEM_FAT, 0, label.c_str(), &result);
             },
             ERROR_LABEL_TOO_LONG},
            {"format", [&] { return VolkitFormatVolume(volume, 0, 0, FILE_SYSTEM_FAT, label.c_str()); },
             ERROR_LABEL_TOO_LONG},
        };
        for (const ArgumentCase& c : cases) {
            SCOPED_TRACE(c.Name);
            SetLastError(0);
            EXPECT_EQ(c.Call(), 0);
            EXPECT_EQ(VolkitGetErrorCode(), c.Error);
        }
        // The image refusal happens before the engine is asked, so no host file appears.
        EXPECT_FALSE(fs::exists(HostImage("long.img")));
        // Only the volume made above remains: neither the RAM case nor the format case added or
        // removed one.
        EXPECT_EQ(Volumes(), std::vector<uint64_t>{volume});
        EXPECT_EQ(VolkitUnmount(volume, 1), 1);
    });
}

// A volume whose caching fails is taken away again, so no RAM disk is left that its creator cannot reach.
TEST_F(VolkitVolumes, ANewVolumeThatCannotBeCachedIsRemovedAgain) {
    InApp([] {
        // Only allocations of exactly sizeof(CachedVolume) fail, so the engine request still
        // succeeds and only the cache entry for the new volume cannot be made.
        win32sim::FailHeapAllocations([](SIZE_T bytes) { return bytes == sizeof(CachedVolume); });
        // The record is filled with 0xAA, so any write the export makes to it would show.
        MountResult result{0xAAAAAAAAu, 0xAAAAAAAAAAAAAAAAull, 0xAAAAAAAAu};
        SetLastError(0);
        EXPECT_EQ(VolkitCreateMemoryVolume(4 * MiB, nullptr, 0, &result), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(+result.VolumeHandle, 0xAAAAAAAAAAAAAAAAull) << "the record is not written";
        // Heap failures are switched off again before the thread ends; TearDown also resets them.
        win32sim::FailHeapAllocations(nullptr);
    });
    // After Settle, the empty list shows the volume was really removed in the engine, not just
    // left out of the cache.
    Settle();
    InApp([] { EXPECT_EQ(Volumes(), std::vector<uint64_t>{}); });
}

// Another user's private volume is listed, but only its creator may remove it: unmounting everything
// stops there with the engine's refusal and names it.
TEST_F(VolkitVolumes, UnmountAllReachesEveryVolumeAndStopsAtARefusal) {
    InApp([] {
        CreateVolume(4 * MiB, FILE_SYSTEM_NONE);
        CreateVolume(4 * MiB, FILE_SYSTEM_NONE);
        // Unmounting everything succeeds here because alice created both volumes; the null third
        // argument means no failing handle is asked for.
        EXPECT_EQ(VolkitUnmountAll(1, 0, nullptr), 1) << VolkitGetErrorCode();
    });
    // Settle runs first, so alice's two volumes are gone before bob's volume is made, and the list
    // below holds bob's alone.
    Settle();
    // bob's volume is made by another program through the engine client, not through the library.
    uint64_t bobs = CreateVolumeAs(kBob);
    InApp([&] {
        EXPECT_EQ(Volumes(), std::vector<uint64_t>{bobs});
        uint64_t failed = 0;
        // The engine refuses to let alice unmount bob's volume. The export then returns 0 with
        // ERROR_ACCESS_DENIED and writes bob's handle into failed.
        EXPECT_EQ(VolkitUnmountAll(1, 0, &failed), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_ACCESS_DENIED);
        EXPECT_EQ(failed, bobs);
    });
}

TEST_F(VolkitVolumes, FileAndLetterUtilities) {
    // The folder and the file are made on the host before the program runs, so they appear under
    // alice's images path.
    fs::create_directories(Images / "folder");
    std::ofstream(HostImage("file.bin")) << "x";
    InApp([] {
        struct Case {
            std::u16string Path;
            uint8_t Exists;
        };
        // A folder counts as missing. A relative name that cannot be checked is reported as
        // possibly existing, so it gives 1.
        const Case cases[] = {
            {ImagePath("file.bin"), 1},          {ImagePath("folder"), 0}, {ImagePath("missing.bin"), 0},
            {ImagePath("missing\\file.bin"), 0}, {u"relative.bin", 1}, // a name that cannot be asked about may exist
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Path.begin(), c.Path.end()));
            EXPECT_EQ(VolkitIsFileExists(c.Path.c_str()), c.Exists);
        }
        // Letter checks ignore case: 'c' finds drive C. A digit is never reported as a used
        // letter.
        EXPECT_EQ(VolkitIsLetterUsed(u'C'), 1);
        EXPECT_EQ(VolkitIsLetterUsed(u'c'), 1);
        EXPECT_EQ(VolkitIsLetterUsed(u'Q'), 0);
        EXPECT_EQ(VolkitIsLetterUsed(u'1'), 0);
        // Only letters are upper-cased; '1' comes back unchanged.
        EXPECT_EQ(VolkitLetterToUpper(u'r'), u'R');
        EXPECT_EQ(VolkitLetterToUpper(u'1'), u'1');
    });
}

} // namespace
