// Labels as readers need them: FAT names padded with blanks and cleaned of the characters readers
// refuse, the boot sector agreeing with the root directory; exFAT labels in UTF-16.
#include "ExFatFormatter.h"
#include "FatFormatter.h"
#include "FatReader.h"
#include "FormatTestSupport.h"

namespace {

// One row of the FAT table: Name becomes the test name, Given is handed to the formatter, and
// Written is the exact 11 bytes expected in both the boot sector and the root directory entry.
struct FatLabel {
    const char* Name;
    const char* Given;
    const char* Written; // nullptr: no label
};

// Given text that is empty or only blanks is treated like no label. Refused characters each become
// '_' and the result is padded with blanks to 11: "my.disk*1?" has 10 characters, '.', '*' and '?'
// turn into '_', and one blank makes "my_disk_1_ ". Leading blanks are dropped, inner ones kept,
// and a byte above 0x7F becomes '_'.
const FatLabel FatLabels[] = {
    {"None", nullptr, nullptr},
    {"Empty", "", nullptr},
    {"OnlyBlanks", "   ", nullptr},
    {"Short", "Data", "Data       "},
    {"Eleven", "ELEVENCHARS", "ELEVENCHARS"},
    {"RefusedPunctuation", "my.disk*1?", "my_disk_1_ "},
    {"MoreRefusedCharacters", "a\"+,/:;<=>", "a_________ "},
    {"Brackets", "[x]|\\", "_x___      "},
    {"LeadingBlanks", "  lead", "lead       "},
    {"InnerBlank", "TWO WORDS", "TWO WORDS  "},
    {"ControlCharacter", "tab\there", "tab_here   "},
    {"EightBitCharacter", "caf\xe9", "caf_       "},
};

class FatLabelTest : public FormatterTest, public ::testing::WithParamInterface<FatLabel> {};

TEST_P(FatLabelTest, BootSectorAndRootEntryAgree) {
    const FatLabel& label = GetParam();
    // With no label written, the boot sector is expected to hold the padded "NO NAME" text.
    std::string bootLabel = label.Written ? label.Written : "NO NAME    ";
    for (bool fat32 : {false, true}) {
        SCOPED_TRACE(fat32 ? "FAT32" : "FAT12/16");
        uint64_t length = 64 * MiB;
        MemoryStore store(length);
        SectorWriterContext context = store.Context();
        NTSTATUS status = fat32 ? FormatFat32(512, 0, &context, length, label.Given)
                                : FormatFat16(512, 0, &context, length, label.Given);
        ASSERT_EQ(status, STATUS_SUCCESS);
        FatVolumeView volume = ReadFatVolume(store);
        EXPECT_EQ(volume.BootLabel, bootLabel);
        if (label.Written) {
            EXPECT_EQ(Text(store.Bytes(volume.RootDirectoryOffset, 11)), label.Written);
            // Byte 11 of the 32-byte entry is the attribute byte; 0x08 marks a volume label entry.
            EXPECT_EQ(store.Byte(volume.RootDirectoryOffset + 11), 0x08);
        } else {
            // Without a label the first 32-byte root entry stays all zero, so no label entry
            // exists.
            EXPECT_EQ(store.Bytes(volume.RootDirectoryOffset, 32), std::vector<uint8_t>(32, 0));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fat, FatLabelTest, ::testing::ValuesIn(FatLabels),
                         [](const auto& info) { return std::string(info.param.Name); });

struct ExFatLabel {
    const char* Name;
    const char* Given;
    std::u16string Written; // empty: the entry is marked not in use
};

// Unlike FAT, dots and blanks survive, leading ones included, and the byte 0xE9 is kept as the
// character U+00E9 rather than replaced.
const ExFatLabel ExFatLabels[] = {
    {"None", nullptr, u""},
    {"Empty", "", u""},
    {"Short", "Data", u"Data"},
    {"Eleven", "Eleven char", u"Eleven char"},
    {"RefusedCharacters", "a:b*c?d\"<|", u"a_b_c_d___"},
    {"DotsAndBlanksKept", " x.y ", u" x.y "},
    {"EightBitCharacter", "caf\xe9", u"caf\u00e9"},
};

class ExFatLabelTest : public FormatterTest, public ::testing::WithParamInterface<ExFatLabel> {};

TEST_P(ExFatLabelTest, RootEntryHoldsTheLabel) {
    const ExFatLabel& label = GetParam();
    MemoryStore store(1 * MiB);
    SectorWriterContext context = store.Context();
    ASSERT_EQ(FormatExFat(512, 0, context.WriterRoutine, &context, 1 * MiB, label.Given), STATUS_SUCCESS);
    // Root offset is the cluster heap offset in sectors (at 0x58) times 512, plus (root cluster at
    // 0x60 minus 2) times the cluster size, since heap clusters are numbered from 2; clusters are
    // taken as 4096 bytes. A heap at sector 64 and root cluster 5 give 32768 + 12288 = 45056.
    uint64_t root = (uint64_t)store.U32(0x58) * 512 + (uint64_t)(store.U32(0x60) - 2) * 4096;
    if (label.Written.empty()) {
        // 0x03 is the label entry type with the in-use bit 0x80 clear; the 0x83 checked below is
        // the same type in use.
        EXPECT_EQ(store.Byte(root), 0x03);
        EXPECT_EQ(store.Bytes(root + 1, 31), std::vector<uint8_t>(31, 0));
        return;
    }
    EXPECT_EQ(store.Byte(root), 0x83);
    // Byte 1 counts UTF-16 characters, not bytes, and the characters start at byte 2.
    ASSERT_EQ(store.Byte(root + 1), label.Written.size());
    for (size_t i = 0; i < label.Written.size(); i++) EXPECT_EQ(store.U16(root + 2 + i * 2), label.Written[i]) << i;
    // Everything after the characters up to the end of the 32-byte entry must be zero: "Data"
    // fills bytes 2 to 9, leaving 30 - 8 = 22 zero bytes from byte 10.
    EXPECT_EQ(store.Bytes(root + 2 + label.Written.size() * 2, 30 - label.Written.size() * 2),
              std::vector<uint8_t>(30 - label.Written.size() * 2, 0));
}

INSTANTIATE_TEST_SUITE_P(ExFat, ExFatLabelTest, ::testing::ValuesIn(ExFatLabels),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
