// The volume queries of the file-system stand-in on volumes the engine formats: the file system's name and
// attributes, the label and serial number as blkid reads them, and sizes and free space as the file
// systems' own tools count them.
#include "DiskVolumes.h"

#include <map>

namespace {

// `blkid -p -o export` as a map.
std::map<std::string, std::string> Blkid(const std::string& path) {
    // Runs blkid in probe mode with export output, one KEY=value line per tag, and parses that
    // into a map. A tag blkid does not print reads back as an empty string, because the map's
    // operator[] inserts a default value.
    return ParseExport(RunCommand("blkid -p -o export " + path).Output);
}

using DiskVolumeInformation = DiskVolumes;

TEST_F(DiskVolumeInformation, NameLabelSerialAndFreeSpaceAgreeWithTheTools) {
    // The test skips as a whole if any one of the four tools is missing, because the loop below
    // checks every volume kind against them.
    for (const char* tool : {"blkid", "fsck.fat", "dump.exfat", "ntfsinfo"}) {
        if (!HaveCommand(tool)) {
            GTEST_SKIP() << tool << " is missing";
        }
    }
    for (const VolumeKind& kind : kVolumeKinds) {
        SCOPED_TRACE(kind.Name);
        // MakeVolume deletes the previous kind's disk before it formats the new one, so only one
        // MemoryDisk0 exists at a time.
        MakeVolume(kind, "Data 7");
        // CopyOut must run first. It refreshes the image file that both blkid and ToolFreeClusters
        // on the next line read.
        std::map<std::string, std::string> ids = Blkid(CopyOut());
        ULONGLONG toolFree = ToolFreeClusters(kind.Name, image);
        // ~0ull is ToolFreeClusters' value for output it could not parse.
        ASSERT_NE(toolFree, ~0ull);
        HANDLE volume;
        ASSERT_EQ(OpenVolume(&volume), STATUS_SUCCESS);

        // The same 128 aligned bytes serve as both the attribute record and the volume record.
        // Each query overwrites what the one before left.
        alignas(8) UCHAR buffer[128];
        auto* attributes = reinterpret_cast<PFILE_FS_ATTRIBUTE_INFORMATION>(buffer);
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(ZwQueryVolumeInformationFile(volume, &iosb, buffer, sizeof(buffer), FileFsAttributeInformation),
                  STATUS_SUCCESS);
        // FileSystemNameLength counts bytes, so halving gives UTF-16 units; for example, "NTFS" is
        // 8 bytes and 4 units. Narrowing each unit to a char then gives the plain name to compare.
        std::u16string name(attributes->FileSystemName, attributes->FileSystemNameLength / 2);
        EXPECT_EQ(std::string(name.begin(), name.end()), kind.Name);
        // The compression flag is expected set for the NTFS kind and clear for every other kind.
        EXPECT_EQ((attributes->FileSystemAttributes & FILE_FILE_COMPRESSION) != 0, std::string(kind.Name) == "NTFS");

        auto* info = reinterpret_cast<PFILE_FS_VOLUME_INFORMATION>(buffer);
        ASSERT_EQ(ZwQueryVolumeInformationFile(volume, &iosb, buffer, sizeof(buffer), FileFsVolumeInformation),
                  STATUS_SUCCESS);
        std::u16string label(info->VolumeLabel, info->VolumeLabelLength / 2);
        EXPECT_EQ(std::string(label.begin(), label.end()), ids["LABEL"]);
        // Information must cover the fixed header plus the label's bytes only. A six-character
        // label adds 12.
        EXPECT_EQ(iosb.Information, offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel) + info->VolumeLabelLength);
        char serial[32];
        // Splits the serial at bit 16 into two four-digit hex halves; for example, 0x1234ABCD
        // gives "1234-ABCD".
        std::snprintf(serial, sizeof(serial), "%04X-%04X", info->VolumeSerialNumber >> 16,
                      info->VolumeSerialNumber & 0xFFFF);
        if (std::string(kind.Name) != "NTFS") { // blkid shows NTFS's whole 64-bit number
            EXPECT_EQ(serial, ids["UUID"]);
        }
        // A buffer too short for the label gets what fits and says so.
        constexpr ULONG header = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
        // Room for 4 label bytes, that is two UTF-16 characters. The call must still fill the
        // header, report the overflow and set VolumeLabelLength to the 4 bytes it copied, not to
        // the label's full length.
        EXPECT_EQ(ZwQueryVolumeInformationFile(volume, &iosb, buffer, header + 4, FileFsVolumeInformation),
                  STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(info->VolumeLabelLength, 4u);

        FILE_FS_SIZE_INFORMATION size{};
        FILE_FS_FULL_SIZE_INFORMATION full{};
        ASSERT_EQ(QueryVolume(volume, &size, FileFsSizeInformation), STATUS_SUCCESS);
        ASSERT_EQ(QueryVolume(volume, &full, FileFsFullSizeInformation), STATUS_SUCCESS);
        // Allocation units are compared directly with the tool's free-cluster count.
        EXPECT_EQ((ULONGLONG)size.AvailableAllocationUnits.QuadPart, toolFree);
        EXPECT_EQ(full.ActualAvailableAllocationUnits.QuadPart, size.AvailableAllocationUnits.QuadPart);
        EXPECT_EQ(full.CallerAvailableAllocationUnits.QuadPart, size.AvailableAllocationUnits.QuadPart);
        EXPECT_EQ(full.TotalAllocationUnits.QuadPart, size.TotalAllocationUnits.QuadPart);
        // Total bytes are compared rather than the separate factors.
        EXPECT_EQ((ULONGLONG)size.TotalAllocationUnits.QuadPart * size.SectorsPerAllocationUnit * size.BytesPerSector,
                  (ULONGLONG)size.TotalAllocationUnits.QuadPart * full.SectorsPerAllocationUnit * full.BytesPerSector);
        ZwClose(volume);
    }
}

TEST_F(DiskVolumeInformation, AVolumeWithoutALabelReportsAnEmptyOne) {
    for (const VolumeKind& kind : kVolumeKinds) {
        SCOPED_TRACE(kind.Name);
        // A null label asks the formatter for a volume with no label.
        MakeVolume(kind, nullptr);
        HANDLE volume;
        ASSERT_EQ(OpenVolume(&volume), STATUS_SUCCESS);
        alignas(8) UCHAR buffer[128];
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(ZwQueryVolumeInformationFile(volume, &iosb, buffer, sizeof(buffer), FileFsVolumeInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(reinterpret_cast<PFILE_FS_VOLUME_INFORMATION>(buffer)->VolumeLabelLength, 0u);
        ZwClose(volume);
    }
}

} // namespace
