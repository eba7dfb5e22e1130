// Formatting RAM stores: the gate while a formatter writes, the zero-fill, refusals, and the volumes written
// read back out of the store and checked by fsck.fat, fsck.exfat, blkid and sfdisk.
#include "StoreTestSupport.h"

#include "CheckerTools.h"
#include "FormatDispatch.h"
#include "FormatStore.h"
#include "ImageFile.h"
#include "PoolTags.h"
#include "StoreGate.h"

#include <sim/Process.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Both are ULONGLONG, so store sizes such as 64 * MiB and the sector counts derived from them are
// computed in 64 bits.
constexpr ULONGLONG KiB = 1024, MiB = 1024 * KiB;

// Adds a scratch folder for the files the checkers read, and puts back the pool allocator that the
// probe tests swap in.
class FormatStoreTest : public StoreTest {
protected:
    // Restores PoolAllocateRoutine before the base teardown. Otherwise a test that stopped at a
    // failed assertion with ProbingAllocate installed would leave it in place for the teardown and
    // later tests.
    void TearDown() override {
        PoolAllocateRoutine = AllocatePoolBlock;
        StoreTest::TearDown();
    }

    // Writes every byte of the store with one value, then clears the changed-blocks bitmap. Later
    // DirtySectors checks then see only the sectors the format itself touched. A failed ASSERT
    // here returns only from Fill.
    void Fill(unsigned char value) {
        std::vector<unsigned char> bytes(store->StoreLength, value);
        ASSERT_EQ(Write(0, bytes.data(), (ULONG)bytes.size()), STATUS_SUCCESS);
        ClearDirtyBitmap(store->DirtyBitmap);
    }

    // The store's bytes from Offset to its end, written to a file for the checkers.
    std::string Dump(const std::string& name, ULONGLONG offset = 0) {
        // The file holds the store from offset to its end. Offset 512 on a partitioned store makes
        // the file begin at the volume's boot sector, which is what fsck and blkid expect. Offset
        // must not exceed the store's size.
        std::string path = folder_.File(name);
        std::ofstream out(path, std::ios::binary);
        auto bytes = ReadAll();
        out.write(reinterpret_cast<const char*>(bytes.data()) + offset, (std::streamsize)(bytes.size() - offset));
        return path;
    }

    TemporaryFolder folder_;
};

// ---- The volumes written ----

struct VolumeCase {
    const char* Name;
    ULONGLONG Length;
    // Built with MAKE_FILE_SYSTEM_WORD. As the cases below show, the second argument is a cluster
    // size as a power of two (12 is 4 KiB, 25 is 32 MiB), and 0 leaves the choice to the
    // formatter.
    ULONG FileSystem;
    bool Partitioned;
    const char* Type;    // blkid's TYPE
    const char* Version; // blkid's VERSION (FAT12, FAT16, FAT32), or "" for exFAT
};

// One run per VolumeCase, named by the case's Name.
class FormattedVolume : public FormatStoreTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(FormattedVolume, PassesTheCheckers) {
    const VolumeCase& c = GetParam();
    RequireCheckers();
    ASSERT_EQ(OpenRam(c.Length), STATUS_SUCCESS);
    Fill(0x5A); // old contents that the zero-fill must clear
    ULONGLONG offset = 0;
    if (c.Partitioned) {
        ASSERT_EQ(WriteMasterBootRecord(store), STATUS_SUCCESS);
        // WriteMasterBootRecord describes one partition starting at sector 1, so the volume is
        // formatted one sector into the store.
        offset = store->StoreSectorSize;
    }
    // Zero-fill on, and length 0, which formats from the offset to the store's end.
    ASSERT_EQ(FormatStore(store, 1, c.FileSystem, "STORE", offset, 0), STATUS_SUCCESS);
    // FORMATTING is cleared once the format returns; only MEMORY remains.
    EXPECT_EQ(store->StoreFlags, STORE_FLAG_MEMORY);

    if (c.Partitioned) {
        // sfdisk -d prints each partition as "start= 1, size= N, type=7", with padding that
        // varies. Spaces are stripped before matching. For example, 48 MiB gives 98304 sectors, so
        // the expected entry is "start=1,size=98303,type=7".
        CommandResult table = RunCommand("sfdisk -d " + Quote(Dump("disk.img")));
        EXPECT_EQ(table.ExitCode, 0) << table.Output;
        std::string entry;
        for (const std::string& line : Lines(table.Output)) {
            if (line.find("start=") != std::string::npos) entry += line;
        }
        std::string spaced;
        for (char ch : entry)
            if (ch != ' ') spaced += ch;
        EXPECT_NE(spaced.find("start=1,size=" + std::to_string(c.Length / 512 - 1) + ",type=7"), std::string::npos)
            << table.Output;
    }
    std::string volume = Dump("volume.img", offset);
    bool exfat = std::string(c.Type) == "exfat";
    CommandResult fsck = RunCommand((exfat ? "fsck.exfat -n " : "fsck.fat -n ") + Quote(volume));
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
    // -p probes the file's own bytes and -o export prints KEY=VALUE lines, which ParseExport turns
    // into a map.
    auto found = ParseExport(RunCommand("blkid -p -o export " + Quote(volume)).Output);
    EXPECT_EQ(found["TYPE"], c.Type);
    EXPECT_EQ(found["LABEL"], "STORE");
    // exFAT cases carry an empty Version, so VERSION is checked only for FAT.
    if (*c.Version) {
        EXPECT_EQ(found["VERSION"], c.Version);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormattedVolume,
    ::testing::Values(
        VolumeCase{"Fat16", 16 * MiB, MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT, 0), false, "vfat", "FAT16"},
        VolumeCase{"Fat32", 64 * MiB, MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT32, 0), false, "vfat", "FAT32"},
        // FAT32 refuses 4 KiB clusters on 16 MiB: FAT12/16 with 4 KiB clusters is written instead.
        VolumeCase{"Fat32FallsBackToFat16", 16 * MiB, MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT32, 12), false, "vfat",
                   "FAT16"},
        VolumeCase{"ExFat", 64 * MiB, MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 0), false, "exfat", ""},
        VolumeCase{"ExFatPartition", 48 * MiB, MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 0), true, "exfat", ""},
        VolumeCase{"Fat16Partition", 20 * MiB, MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT, 0), true, "vfat", "FAT16"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(FormatStoreTest, ANewImageFileIsFormattedInPlace) {
    // The create-image request's road: an image-backed store over a new file, formatted without a zero-fill.
    RequireCheckers();
    // The simulated drive C is a host folder, so the NT path below names the host file
    // images/formatted.img.
    std::filesystem::path images = std::filesystem::path(sim::HostDriveFolder('C')) / "images";
    std::filesystem::create_directories(images);
    std::u16string text = u"\\??\\C:\\images\\formatted.img";
    // UNICODE_STRING lengths count bytes, hence two per char16_t. The buffer needs no terminator.
    UNICODE_STRING path = {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
    for (ULONG fileSystem :
         {MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 0), MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT32, 0)}) {
        ASSERT_EQ(CreateImageFile(&path, 1, 40 * MiB, TRUE, &store), STATUS_SUCCESS);
        // Zero-fill 0: the new file is formatted in place without first being cleared.
        ASSERT_EQ(FormatStore(store, 0, fileSystem, "IMAGE", 0, 0), STATUS_SUCCESS);
        // An image-backed native store carries neither MEMORY nor RAW, and FORMATTING has been
        // cleared.
        EXPECT_EQ(store->StoreFlags, 0);
        // Destroying the store closes the image file before dd reads it.
        DestroyStore(&store, FALSE);
        std::string volume = folder_.File("data.img");
        // skip=1 drops the first 4096 bytes, the image header block ahead of the data. count
        // copies 40 MiB / 4096 = 10240 blocks, leaving only the volume for the checkers.
        CommandResult cut = RunCommand("dd if=" + Quote((images / "formatted.img").string()) + " of=" + Quote(volume) +
                                       " bs=4096 skip=1 count=" + std::to_string(40 * MiB / 4096) + " conv=sparse");
        ASSERT_EQ(cut.ExitCode, 0) << cut.Output;
        bool exfat = fileSystem == MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 0);
        CommandResult fsck = RunCommand((exfat ? "fsck.exfat -n " : "fsck.fat -n ") + Quote(volume));
        EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
        EXPECT_EQ(ParseExport(RunCommand("blkid -p -o export " + Quote(volume)).Output)["LABEL"], "IMAGE");
    }
}

// ---- The gate while a formatter writes ----

// An ordinary write and read made from inside the formatter (when it takes its work buffer).
struct Probe {
    VolumeStore* Store = nullptr;
    int Calls = 0;
    NTSTATUS Write = STATUS_PENDING, Read = STATUS_PENDING;
    LONG Flags = 0;
};
// Global because the allocator hook is a plain function pointer with no context argument.
Probe g_Probe;

PVOID ProbingAllocate(ULONGLONG Size, ULONG Tag, ULONG PoolType) {
    // The first TAG_FORMAT allocation is the formatter taking its work buffer. Calls++ == 0 limits
    // the probe to that one moment even if the formatter allocates again. The probe records the
    // flags, then issues an ordinary write and read of sector 0 before allocating normally.
    if (Tag == TAG_FORMAT && g_Probe.Calls++ == 0) {
        unsigned char sector[512] = {0xEE};
        IO_STATUS_BLOCK iosb{};
        g_Probe.Flags = ReadStoreFlags(g_Probe.Store);
        g_Probe.Write = WriteStore(g_Probe.Store, 0, sector, 0, sizeof(sector), &iosb);
        g_Probe.Read = ReadStore(g_Probe.Store, sector, 0, sizeof(sector), &iosb);
    }
    return AllocatePoolBlock(Size, Tag, PoolType);
}

TEST_F(FormatStoreTest, OrdinaryWritesAreRefusedWhileTheFormatterWrites) {
    ASSERT_EQ(OpenRam(16 * MiB), STATUS_SUCCESS);
    struct Case {
        ULONG FileSystem;
        NTSTATUS Status; // the format's own outcome; the flag is cleared either way
    } cases[] = {{MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT, 0), STATUS_SUCCESS},
                 {MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 0), STATUS_SUCCESS},
                 {MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_NONE, 0), STATUS_SUCCESS}};
    for (const auto& c : cases) {
        // A fresh Probe for each case, aimed at this test's store.
        g_Probe = Probe{store};
        PoolAllocateRoutine = ProbingAllocate;
        EXPECT_EQ(FormatStore(store, 0, c.FileSystem, "PROBE", 0, 0), c.Status) << c.FileSystem;
        PoolAllocateRoutine = AllocatePoolBlock;
        EXPECT_GE(g_Probe.Calls, 1);
        // The probe saw FORMATTING set while the formatter held its buffer.
        EXPECT_EQ(g_Probe.Flags, STORE_FLAG_MEMORY | STORE_FLAG_FORMATTING);
        // The ordinary write is refused as write-protected while the formatter writes, yet the
        // read beside it passes.
        EXPECT_EQ(g_Probe.Write, STATUS_MEDIA_WRITE_PROTECTED);
        EXPECT_EQ(g_Probe.Read, STATUS_SUCCESS);
        // The flag is cleared again after each format.
        EXPECT_EQ(store->StoreFlags, STORE_FLAG_MEMORY);
    }
    // Ordinary writes pass again.
    unsigned char sector[512] = {};
    EXPECT_EQ(Write(0, sector, sizeof(sector)), STATUS_SUCCESS);
}

TEST_F(FormatStoreTest, FailuresClearTheFlag) {
    ASSERT_EQ(OpenRam(16 * MiB), STATUS_SUCCESS);
    // The formatter refuses the range (exFAT clusters of 32 MiB on 16 MiB), its buffer cannot be had, the
    // zero-fill cannot map its window.
    EXPECT_EQ(FormatStore(store, 0, MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 25), nullptr, 0, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(store->StoreFlags, STORE_FLAG_MEMORY);
    // Every allocation of the formatter's buffer fails.
    sim::FailAllPoolAllocations(TAG_FORMAT);
    EXPECT_EQ(FormatStore(store, 0, MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT, 0), nullptr, 0, 0),
              STATUS_INSUFFICIENT_RESOURCES);
    sim::ClearPoolFaults();
    EXPECT_EQ(store->StoreFlags, STORE_FLAG_MEMORY);
    // The next kernel-mode mapping fails. With zero-fill 1, that is the zero-fill's window.
    sim::FailMapping(KernelMode, 1);
    EXPECT_EQ(FormatStore(store, 1, MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT, 0), nullptr, 0, 0),
              STATUS_INSUFFICIENT_RESOURCES);
    sim::ClearMemoryFaults();
    EXPECT_EQ(store->StoreFlags, STORE_FLAG_MEMORY);
    // None of the failed paths leaves a request counted as in flight in the gate.
    EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::IoInFlight), 0);
}

// ---- Refusals and the zero-fill ----

// Refused words and ranges, and what each formatter refuses (its label, the range's size): refused before
// the zero-fill, so the store keeps every byte.
TEST_F(FormatStoreTest, RefusalsWriteNothing) {
    ASSERT_EQ(OpenRam(4 * MiB), STATUS_SUCCESS);
    Fill(0xAB);
    const ULONG fat = MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT, 0);
    struct Case {
        const char* Name;
        ULONG FileSystem;
        const char* Label;
        ULONGLONG Offset, Length;
    } cases[] = {
        {"CodeFive", 0x00000005, nullptr, 0, 0},
        {"ClusterExponent32", 0x00200001, nullptr, 0, 0},
        {"RangeBeyondTheStore", fat, nullptr, 1 * MiB, 3 * MiB + 1},
        {"OffsetBeyondTheStore", fat, nullptr, 4 * MiB + 512, 0},
        // offset + length wraps to a value inside the store
        {"SumWraps", fat, nullptr, 1 * MiB, ~0ull - 512},
        {"FatLabelOf12", fat, "TWELVE_CHARS", 0, 0},
        {"Fat32LabelOf12", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_FAT32, 0), "TWELVE_CHARS", 0, 0},
        {"ExFatLabelOf12", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 0), "TWELVE_CHARS", 0, 0},
        {"ExFatClusterLargerThanTheRange", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_EXFAT, 23), nullptr, 0, 0},
        {"NtfsBelow5MiB", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_NTFS, 0), nullptr, 0, 0},
        {"FatBelowItsSmallestRange", fat, nullptr, 0, 1024},
    };
    for (const auto& c : cases) {
        // Zero-fill is on in every case. Each refusal must come before the fill, or the 0xAB bytes
        // would be lost.
        EXPECT_EQ(FormatStore(store, 1, c.FileSystem, c.Label, c.Offset, c.Length), STATUS_INVALID_PARAMETER) << c.Name;
    }
    EXPECT_EQ(FormatStore(nullptr, 1, 0, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
    auto bytes = ReadAll();
    // Every byte still holds Fill's 0xAB.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xAB), (long)bytes.size());
    // Counters are not reset by ClearDirtyBitmap, so Fill's one Write stays counted. No refused
    // format adds a write.
    EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::WriteCount), 1) << "the fill only";
    EXPECT_EQ(store->StoreFlags, STORE_FLAG_MEMORY);
}

TEST_F(FormatStoreTest, NoFileSystemClearsTheFirstSectorOrTheWholeRange) {
    struct Case {
        const char* Name;
        ULONG ZeroFill;
        ULONGLONG Offset, Length;
        // The half-open byte range [ZeroFrom, ZeroTo) that ends up zero. Everything else keeps
        // 0xAB.
        ULONGLONG ZeroFrom, ZeroTo; // the bytes that end up zero
    } cases[] = {
        {"FirstSectorOnly", 0, 1 * MiB, 1 * MiB, 1 * MiB, 1 * MiB + 512},
        {"ZeroFilledRange", 1, 1 * MiB, 1 * MiB, 1 * MiB, 2 * MiB},
        {"OnlyBitZeroCounts", 0xFFFFFFFE, 1 * MiB, 1 * MiB, 1 * MiB, 1 * MiB + 512},
        {"ToTheEnd", 1, 3 * MiB, 0, 3 * MiB, 4 * MiB},
        {"EmptyRangeAtTheEnd", 1, 4 * MiB, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh 4 MiB store for each case, so no case sees another's zeroes.
        ASSERT_EQ(OpenRam(4 * MiB), STATUS_SUCCESS);
        Fill(0xAB);
        // With no file system, bit zero of ZeroFill decides the outcome. When clear, only the
        // range's first sector is zeroed; when set, the whole range is. Offset 4 MiB with length 0
        // is an empty range at the end: success with nothing written.
        ASSERT_EQ(FormatStore(store, c.ZeroFill, FILE_SYSTEM_NONE, nullptr, c.Offset, c.Length), STATUS_SUCCESS)
            << c.Name;
        auto bytes = ReadAll();
        std::vector<unsigned char> expected(bytes.size(), 0xAB);
        std::fill(expected.begin() + (long)c.ZeroFrom, expected.begin() + (long)c.ZeroTo, 0);
        EXPECT_EQ(bytes, expected) << c.Name;
        // A later changed-blocks save sees every zeroed sector.
        std::vector<ULONGLONG> zeroed;
        // Sector numbers of the zeroed bytes. For example, ZeroFilledRange gives sectors 2048
        // through 4095.
        for (ULONGLONG s = c.ZeroFrom / 512; s < c.ZeroTo / 512; s++) zeroed.push_back(s);
        EXPECT_EQ(DirtySectors(), zeroed) << c.Name;
        DestroyStore(&store, FALSE);
    }
}

// ---- The writer ----

TEST_F(FormatStoreTest, WriterReadsInsideOneSectorAndWritesAnywhere) {
    ASSERT_EQ(OpenRam(64 * KiB), STATUS_SUCCESS);
    std::vector<unsigned char> pattern(64 * KiB);
    // Bytes (i * 13 + 1) mod 256 differ between neighbours, so a read from the wrong offset shows
    // up.
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (unsigned char)(i * 13 + 1);
    ASSERT_EQ(Write(0, pattern.data(), (ULONG)pattern.size()), STATUS_SUCCESS);
    // The comparison below reads pattern + 4096 + Offset, which shows the writer's offset 0 lands
    // at store byte 4096.
    SectorWriterContext context{store, 4096, 32 * KiB, WriteStoreSectorsCallback};
    struct Case {
        const char* Name;
        ULONGLONG Offset;
        ULONG Length;
        NTSTATUS Status;
    } reads[] = {
        {"Aligned", 512, 1024, STATUS_SUCCESS},
        {"InsideOneSector", 700, 100, STATUS_SUCCESS},
        {"EndOfASector", 1000, 24, STATUS_SUCCESS},
        {"AcrossTwoSectors", 1000, 48, STATUS_INVALID_PARAMETER},
    };
    for (const auto& r : reads) {
        std::vector<unsigned char> buffer(r.Length, 0);
        // Reads must stay inside one 512-byte sector. 1000 + 24 ends exactly at 1024, but 1000 +
        // 48 runs to 1048, past the sector end.
        EXPECT_EQ(WriteStoreSectorsCallback(&context, buffer.data(), r.Length, r.Offset, SECTOR_WRITER_READ), r.Status)
            << r.Name;
        if (NT_SUCCESS(r.Status)) {
            EXPECT_EQ(0, std::memcmp(buffer.data(), pattern.data() + 4096 + r.Offset, r.Length)) << r.Name;
        }
    }
    // Writes are internal: they pass while the store is busy or formatting, at any alignment.
    SetStoreFlags(store, STORE_FLAG_BUSY | STORE_FLAG_FORMATTING);
    unsigned char bytes[300];
    std::memset(bytes, 0x11, sizeof(bytes));
    EXPECT_EQ(WriteStoreSectorsCallback(&context, bytes, sizeof(bytes), 1000, SECTOR_WRITER_WRITE), STATUS_SUCCESS);
    unsigned char sector[512];
    // The formatter's read, unlike its writes, is refused while the RAM store is busy.
    EXPECT_EQ(WriteStoreSectorsCallback(&context, sector, 512, 0, SECTOR_WRITER_READ), STATUS_FILE_LOCK_CONFLICT)
        << "a busy RAM store refuses the formatter's reads";
    ClearStoreFlags(store, STORE_FLAG_BUSY | STORE_FLAG_FORMATTING);
    // The 300 bytes of 0x11 landed at store bytes 5096 through 5395 (4096 + 1000 onward). Every
    // other byte keeps the pattern.
    std::memset(pattern.data() + 4096 + 1000, 0x11, sizeof(bytes));
    EXPECT_EQ(ReadAll(), pattern);
}

TEST_F(FormatStoreTest, MasterBootRecordDescribesOnePartitionWithAFreshSignature) {
    ASSERT_EQ(OpenRam(8 * MiB), STATUS_SUCCESS);
    ULONG signatures[2];
    for (ULONG& signature : signatures) {
        // Written twice to show each record gets a new disk signature.
        ASSERT_EQ(WriteMasterBootRecord(store), STATUS_SUCCESS);
        unsigned char record[512];
        ASSERT_EQ(Read(0, record, sizeof(record)), STATUS_SUCCESS);
        // Standard MBR layout: the disk signature at 0x1B8, the first entry's type at 0x1C2, its
        // first sector at 0x1C6 and sector count at 0x1CA, and 0x55 0xAA at 0x1FE.
        std::memcpy(&signature, record + 0x1B8, 4);
        ULONG first, count;
        std::memcpy(&first, record + 0x1C6, 4);
        std::memcpy(&count, record + 0x1CA, 4);
        EXPECT_EQ(record[0x1C2], 0x07);
        EXPECT_EQ(first, 1u);
        // The partition covers every sector after the record: 16384 − 1 = 16383 for 8 MiB.
        EXPECT_EQ(count, 8 * MiB / 512 - 1);
        EXPECT_EQ(record[0x1FE], 0x55);
        EXPECT_EQ(record[0x1FF], 0xAA);
    }
    EXPECT_NE(signatures[0], signatures[1]);
    // A null store is refused rather than dereferenced.
    EXPECT_EQ(WriteMasterBootRecord(nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
