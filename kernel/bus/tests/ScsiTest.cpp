// The SCSI answers of a child disk, sent as the disk class driver sends them: the standard data and vital
// product data pages, capacity and mode pages (decoded by sg3-utils and sdparm), transfers and their checks,
// read-only disks and transfers at raised IRQL. (sg_readcap of this system reads no hex input, so the
// capacity answers are checked byte by byte.)
#include "BusFixture.h"

#include <scsi.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace bustest {
namespace {

// 8 MiB is 16384 blocks of 512 bytes (kBlocks); MakeDisk caps the engine's backing store at this
// size even when the disk reports more.
constexpr ULONGLONG kScsiDiskSize = 8ull << 20;
constexpr ULONG kBlocks = (ULONG)(kScsiDiskSize / 512);

// Runs the command in a shell with stderr merged into stdout and appends "exit=<status>", so one
// string carries both output and exit status; if popen fails the text is empty and the exit=0
// check fails.
std::string ShellWithExit(const std::string& command) {
    std::string text;
    if (FILE* p = popen((command + " 2>&1; echo exit=$?").c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), p)) text += buffer;
        pclose(p);
    }
    return text;
}

// Builds a 10-byte CDB: a big-endian 32-bit block address in bytes 2-5 and a 16-bit count in bytes
// 7-8; block 0x01020304 becomes 01 02 03 04.
Bytes Cdb10(UCHAR code, ULONG block, USHORT count) {
    return {code,         0, (UCHAR)(block >> 24), (UCHAR)(block >> 16), (UCHAR)(block >> 8),
            (UCHAR)block, 0, (UCHAR)(count >> 8),  (UCHAR)count,         0};
}

// Builds a 16-byte CDB: a big-endian 64-bit block address in bytes 2-9 and a 32-bit count in bytes
// 10-13, every other byte zero.
Bytes Cdb16(UCHAR code, ULONGLONG block, ULONG count) {
    Bytes cdb(16);
    cdb[0] = code;
    for (int i = 0; i < 8; i++) cdb[2 + i] = (UCHAR)(block >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) cdb[10 + i] = (UCHAR)(count >> (24 - 8 * i));
    return cdb;
}

class Scsi : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        StartBus();
    }
    // The disk may report more than 8 MiB (as in CapacityOfAVeryLargeDisk) while the engine backs
    // only the first 8 MiB; the context is kept in the fixture so tests can reach the engine's
    // data.
    PDEVICE_OBJECT MakeDisk(ULONGLONG size, ULONG flags = 0) {
        context = Engine().AddDisk(std::min<ULONGLONG>(size, kScsiDiskSize));
        PDEVICE_OBJECT child = nullptr;
        EXPECT_EQ(CreateDisk(DiskInput(context, size, flags), &child), STATUS_SUCCESS);
        return child;
    }
    // The answer's bytes.
    Bytes Answer(PDEVICE_OBJECT child, const Bytes& cdb, ULONG length, ScsiReply* reply = nullptr) {
        Bytes data(length);
        ScsiReply r = SendSrb(child, SRB_FUNCTION_EXECUTE_SCSI, cdb, &data);
        if (reply) *reply = r;
        // The buffer is cut to the SRB's DataTransferLength, so the result holds only what the
        // child says it returned; an overrun leaves it empty.
        data.resize(r.Srb.DataTransferLength);
        return data;
    }
    ULONGLONG context = 0;
};

// Writes the bytes as hex text, 16 per line, for the tools' --inhex option; the process id in the
// name keeps concurrent runs apart.
std::string HexFile(const Bytes& data, const std::string& name) {
    std::string path = "/tmp/memdbus-" + std::to_string(getpid()) + "-" + name + ".hex";
    std::ofstream out(path);
    for (size_t i = 0; i < data.size(); i++) {
        char text[4];
        // text holds two hex digits and the terminator.
        std::snprintf(text, sizeof(text), "%02x", data[i]);
        out << text << ((i % 16 == 15) ? "\n" : " ");
    }
    out << "\n";
    return path;
}

// Each answer goes through an external decoder, and the test needs exit status 0, none of the
// listed complaint words and every expected phrase.
TEST_F(Scsi, AnswersDecodeWithoutComplaint) {
    PDEVICE_OBJECT child = MakeDisk(kScsiDiskSize);
    ASSERT_NE(child, nullptr);
    struct Case {
        const char* Name;
        Bytes Cdb;
        ULONG Length;
        std::string Command; // "%s" the file
        std::vector<std::string> Expected;
    };
    const Case cases[] = {
        {"inquiry",
         {SCSIOP_INQUIRY, 0, 0, 0, 96, 0},
         96,
         "sg_inq --inhex=%s --page=sinq",
         {"Quilbarr", "Virtual Volume", "PQual=0 PDT=0", "length=36"}},
        {"vpd00",
         {SCSIOP_INQUIRY, 1, 0x00, 0, 255, 0},
         255,
         "sg_vpd --inhex=%s --page=0x00",
         {"Supported VPD pages", "Unit serial number", "Device identification"}},
        {"vpd80",
         {SCSIOP_INQUIRY, 1, 0x80, 0, 255, 0},
         255,
         "sg_vpd --inhex=%s --page=0x80",
         {"Unit serial number: 00000000"}},
        {"vpd83",
         {SCSIOP_INQUIRY, 1, 0x83, 0, 255, 0},
         255,
         "sg_vpd --inhex=%s --page=0x83",
         {"T10 vendor identification", "Quilbarr"}},
        {"modesense",
         {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 255, 0},
         255,
         "sdparm --inhex=%s --six --all",
         {"WCE 1", "SSEC 1", "DBPPS 512"}},
    };
    for (const Case& c : cases) {
        ScsiReply reply;
        Bytes data = Answer(child, c.Cdb, c.Length, &reply);
        ASSERT_EQ(reply.Srb.SrbStatus, SRB_STATUS_SUCCESS) << c.Name;
        std::string path = HexFile(data, c.Name);
        char command[256];
        // The case's "%s" becomes the hex file's path.
        std::snprintf(command, sizeof(command), c.Command.c_str(), path.c_str());
        std::string out = ShellWithExit(command);
        // Runs of spaces are squeezed to one, so phrases like "PQual=0 PDT=0" match however the
        // tool pads its columns.
        for (size_t at; (at = out.find("  ")) != std::string::npos;) out.erase(at, 1);
        std::remove(path.c_str());
        EXPECT_NE(out.find("exit=0"), std::string::npos) << c.Name << "\n" << out;
        // "nvalid" matches both "invalid" and "Invalid".
        for (const char* complaint : {"too short", "expected", "bad", "error", "nvalid", "unable"})
            EXPECT_EQ(out.find(complaint), std::string::npos) << c.Name << " says " << complaint << "\n" << out;
        for (const std::string& e : c.Expected) EXPECT_NE(out.find(e), std::string::npos) << c.Name << "\n" << out;
    }
}

TEST_F(Scsi, InquiryAndModeSenseLengths) {
    PDEVICE_OBJECT child = MakeDisk(kScsiDiskSize);
    ASSERT_NE(child, nullptr);
    ScsiReply reply;
    // A 24-byte allocation cannot hold the 36-byte standard answer: nothing is returned and the
    // SRB reports a data overrun instead of a truncated answer.
    EXPECT_TRUE(Answer(child, {SCSIOP_INQUIRY, 0, 0, 0, 24, 0}, 24, &reply).empty());
    EXPECT_EQ(reply.Srb.SrbStatus, SRB_STATUS_DATA_OVERRUN);
    Bytes standard = Answer(child, {SCSIOP_INQUIRY, 0, 0, 0, 96, 0}, 96, &reply);
    EXPECT_EQ(standard.size(), 36u);
    // Byte 4 is the additional length: 36 - 5 = 31.
    EXPECT_EQ(standard[4], 31);
    // A page that is not there, and a page code without EVPD: CHECK CONDITION, ILLEGAL REQUEST.
    for (Bytes cdb : {Bytes{SCSIOP_INQUIRY, 1, 0xB0, 0, 255, 0}, Bytes{SCSIOP_INQUIRY, 0, 0x80, 0, 255, 0}}) {
        Answer(child, cdb, 255, &reply);
        EXPECT_EQ(SRB_STATUS(reply.Srb.SrbStatus), SRB_STATUS_ERROR);
        EXPECT_EQ(reply.Srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_TRUE(reply.Srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(reply.Sense[2], SCSI_SENSE_ILLEGAL_REQUEST);
        EXPECT_EQ(reply.Status, STATUS_INVALID_DEVICE_REQUEST);
    }
    struct ModeCase {
        UCHAR Page;
        ULONG Length, Returned;
    };
    // Header 4 + block descriptor 8 = 12; page 0x08 adds 12 and page 0x03 adds 24, so all pages
    // are 48. At 36, 0x08 fits (24) but 0x03 would reach 48, so pages are dropped whole, 0x08
    // first. At 8 only the header fits, and page 0x1C yields header and descriptor alone.
    for (ModeCase m : {ModeCase{0x3F, 255, 48},
                       {0x3F, 8, 4},
                       {0x3F, 12, 12},
                       {0x08, 24, 24},
                       {0x03, 36, 36},
                       {0x3F, 36, 24},
                       {0x1C, 255, 12}}) {
        Bytes data = Answer(child, {SCSIOP_MODE_SENSE, 0, m.Page, 0, (UCHAR)m.Length, 0}, m.Length, &reply);
        ASSERT_EQ(data.size(), m.Returned) << (int)m.Page << " " << m.Length;
        // Byte 0, the mode data length, excludes itself.
        EXPECT_EQ(data[0], m.Returned - 1);
        // Byte 2 is the device-specific parameter; zero means the write-protect bit is clear.
        EXPECT_EQ(data[2], 0); // writable
        if (m.Returned >= 12) {
            // Bytes 5-7 of the block descriptor hold the block count, 16384, present only once 12
            // bytes fit.
            EXPECT_EQ((data[5] << 16) | (data[6] << 8) | data[7], (int)kBlocks);
        }
    }
    // Three bytes cannot hold the 4-byte header, so the request overruns.
    Answer(child, {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 3, 0}, 3, &reply);
    EXPECT_EQ(reply.Srb.SrbStatus, SRB_STATUS_DATA_OVERRUN);
}

TEST_F(Scsi, CapacityOfAVeryLargeDisk) {
    // 2^32 + 8 blocks of 512 bytes: the last block, 2^32 + 7, does not fit in 32 bits.
    ULONGLONG size = (0x100000000ull + 8) * 512;
    PDEVICE_OBJECT child = MakeDisk(size);
    ASSERT_NE(child, nullptr);
    ScsiReply reply;
    // A 4-byte buffer cannot hold the 8-byte READ CAPACITY(10) answer.
    Answer(child, Cdb10(SCSIOP_READ_CAPACITY, 0, 0), 4, &reply);
    EXPECT_EQ(reply.Srb.SrbStatus, SRB_STATUS_DATA_OVERRUN);
    Bytes ten = Answer(child, Cdb10(SCSIOP_READ_CAPACITY, 0, 0), 8);
    // The 10-byte form answers 0xFFFFFFFF as the last block, pointing callers to the 16-byte form,
    // then a block length of 512 (0x200).
    EXPECT_EQ(ten, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}));
    Bytes sixteen = Answer(child, {SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, 12);
    // The 16-byte form gives the last block 0x0000000100000007 in eight big-endian bytes, then 512
    // in four.
    EXPECT_EQ(sixteen, (Bytes{0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 2, 0}));
}

TEST_F(Scsi, TransfersAreCheckedAgainstTheDiskAndTheBuffer) {
    PDEVICE_OBJECT child = MakeDisk(kScsiDiskSize);
    ASSERT_NE(child, nullptr);
    Bytes& disk = Engine().Disk(context)->Data;
    // The last block gets a pattern (i * 7, wrapping at 256) so reading it can be told apart from
    // zeros.
    for (ULONG i = 0; i < 512; i++) disk[kScsiDiskSize - 512 + i] = (UCHAR)(i * 7);
    struct Case {
        const char* Name;
        Bytes Cdb;
        ULONG Buffer, Offset;
        UCHAR SrbStatus;
    };
    // "length differs" asks for 2 blocks (1024 bytes) against a 512-byte transfer; the wrapping
    // address times 512 does not fit in 64 bits; a 12-byte CDB with a 10-byte read code is refused
    // as a bad function.
    const Case cases[] = {
        {"last block", Cdb10(SCSIOP_READ, kBlocks - 1, 1), 512, 0, SRB_STATUS_SUCCESS},
        {"past the end", Cdb10(SCSIOP_READ, kBlocks, 1), 512, 0, SRB_STATUS_BAD_SRB_BLOCK_LENGTH},
        {"length differs", Cdb16(SCSIOP_READ16, 0, 2), 512, 0, SRB_STATUS_BAD_SRB_BLOCK_LENGTH},
        {"wrapping block address", Cdb16(SCSIOP_READ16, 0xFF80000000000000ull, 1), 512, 0,
         SRB_STATUS_BAD_SRB_BLOCK_LENGTH},
        {"cdb of 12 bytes", Bytes(12, SCSIOP_READ), 512, 0, SRB_STATUS_BAD_FUNCTION},
        {"unknown operation", {SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, SRB_STATUS_BAD_FUNCTION},
        {"inside the buffer", Cdb10(SCSIOP_READ, kBlocks - 1, 1), 4096 + 512, 4096, SRB_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        Bytes data(c.Buffer);
        ScsiReply reply = SendSrb(child, SRB_FUNCTION_EXECUTE_SCSI, c.Cdb, &data, c.Offset);
        EXPECT_EQ(reply.Srb.SrbStatus, c.SrbStatus) << c.Name;
        // Only successful cases have data to check.
        if (c.SrbStatus != SRB_STATUS_SUCCESS) continue;
        EXPECT_EQ(reply.Srb.DataTransferLength, 512u) << c.Name;
        // The disk's last 512 bytes must land at the SRB's offset, and the bytes before it must
        // stay zero.
        EXPECT_TRUE(std::equal(disk.end() - 512, disk.end(), data.begin() + c.Offset)) << c.Name;
        EXPECT_TRUE(std::all_of(data.begin(), data.begin() + c.Offset, [](UCHAR b) { return b == 0; })) << c.Name;
    }
    // No MDL: refused.
    Bytes data(512);
    EXPECT_EQ(SendSrb(child, SRB_FUNCTION_EXECUTE_SCSI, Cdb10(SCSIOP_READ, 0, 1), &data, 0, true).Srb.SrbStatus,
              SRB_STATUS_BAD_FUNCTION);
}

// An MDL that describes a buffer by a user-space address (its mapping the buffer itself): the SRB's data
// lies 4096 bytes into it.
TEST_F(Scsi, DataOffsetCountsForUserBuffers) {
    PDEVICE_OBJECT child = MakeDisk(kScsiDiskSize);
    ASSERT_NE(child, nullptr);
    Bytes& disk = Engine().Disk(context)->Data;
    for (ULONG i = 0; i < 512; i++) disk[i] = (UCHAR)(i + 1);
    Bytes data(8192);
    PMDL mdl = IoAllocateMdl(data.data(), (ULONG)data.size(), FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // StartVa is set to an address that is not the buffer, and DataBuffer to StartVa + 4096, so
    // the child must find the data 4096 bytes into the MDL's mapping rather than by dereferencing
    // DataBuffer.
    auto* userStart = reinterpret_cast<PVOID>(0x10000000);
    mdl->StartVa = userStart;
    mdl->ByteOffset = 0;
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 10;
    Bytes cdb = Cdb10(SCSIOP_READ, 0, 1);
    std::memcpy(srb.Cdb, cdb.data(), 10);
    srb.DataTransferLength = 512;
    srb.DataBuffer = static_cast<PUCHAR>(userStart) + 4096;
    PIRP irp = IoAllocateIrp(child->StackSize, FALSE);
    irp->MdlAddress = mdl;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &srb;
    EXPECT_EQ(IoCallDriver(child, irp), STATUS_SUCCESS);
    // Detaching the MDL lets the IRP and the MDL be freed separately, each once.
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    IoFreeMdl(mdl);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 512, data.begin() + 4096));
    EXPECT_TRUE(std::all_of(data.begin(), data.begin() + 4096, [](UCHAR b) { return b == 0; }));
}

// A write to a read-only disk: CHECK CONDITION with sense key DATA PROTECT (byte 2) and the
// write-protect code (byte 12), NT status STATUS_MEDIA_WRITE_PROTECTED, and the engine's zeroed
// first byte stays untouched by the 0xAB data.
TEST_F(Scsi, ReadOnlyDiskRefusesWritesAndSaysSo) {
    PDEVICE_OBJECT child = MakeDisk(kScsiDiskSize, DISKBUS_DISK_READ_ONLY);
    ASSERT_NE(child, nullptr);
    Bytes data(512, 0xAB);
    ScsiReply reply = SendSrb(child, SRB_FUNCTION_EXECUTE_SCSI, Cdb10(SCSIOP_WRITE, 0, 1), &data);
    EXPECT_EQ(reply.Srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(reply.Sense[2], SCSI_SENSE_DATA_PROTECT);
    EXPECT_EQ(reply.Sense[12], SCSI_ADSENSE_WRITE_PROTECT);
    EXPECT_EQ(reply.Status, STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(Engine().Disk(context)->Data[0], 0);
    Bytes mode = Answer(child, {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 255, 0}, 255);
    ASSERT_GE(mode.size(), 4u);
    // The mode header's device-specific byte carries the write-protect bit.
    EXPECT_EQ(mode[2] & MODE_DSP_WRITE_PROTECT, MODE_DSP_WRITE_PROTECT);
    // Through the storage stack too.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER at{};
    // A plain write IRP to the child must end with the same status as the SRB.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, child, data.data(), 512, &at, &event, &iosb);
    if (IoCallDriver(child, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_MEDIA_WRITE_PROTECTED);
}

// Requests that call the engine (transfers, an eject, the shutdown function) and arrive at DISPATCH_LEVEL
// run in a work item: the engine is only ever called below DISPATCH_LEVEL.
TEST_F(Scsi, RequestsThatCallTheEngineAtDispatchLevelRunInAWorkItem) {
    PDEVICE_OBJECT child = MakeDisk(kScsiDiskSize);
    ASSERT_NE(child, nullptr);
    Engine().Disk(context)->Data[0] = 0x5A;
    struct Case {
        const char* Name;
        UCHAR Function;
        Bytes Cdb;
        ULONG Length; // bytes of data
        ULONG Notice; // the engine's notification, 0 for none
    };
    const Case cases[] = {
        {"read", SRB_FUNCTION_EXECUTE_SCSI, Cdb10(SCSIOP_READ, 0, 1), 512, 0},
        {"eject", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x02, 0}, 0, DISKBUS_NOTIFY_EJECT},
        {"shutdown", SRB_FUNCTION_SHUTDOWN, {}, 0, DISKBUS_NOTIFY_SRB_SHUTDOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes data(512);
        PMDL mdl = nullptr;
        if (c.Length) {
            mdl = IoAllocateMdl(data.data(), c.Length, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
        }
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.Function = c.Function;
        srb.CdbLength = (UCHAR)c.Cdb.size();
        if (!c.Cdb.empty()) std::memcpy(srb.Cdb, c.Cdb.data(), c.Cdb.size());
        srb.DataTransferLength = c.Length;
        srb.DataBuffer = c.Length ? data.data() : nullptr;
        PIRP irp = IoAllocateIrp(child->StackSize, FALSE);
        irp->MdlAddress = mdl;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &srb;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The completion routine signals the event and returns STATUS_MORE_PROCESSING_REQUIRED, so
        // the IRP stays with the test for reading its status and freeing it.
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID e) -> NTSTATUS {
                KeSetEvent(static_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, TRUE, TRUE, TRUE);
        // Counting the notices already recorded lets only this request's notices be compared.
        const size_t noticesBefore = Engine().CodesFor(context).size();
        KIRQL old;
        // At DISPATCH_LEVEL the child must queue the request and return STATUS_PENDING rather than
        // call the engine.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS status = IoCallDriver(child, irp);
        // IRQL is lowered before the wait, since waiting at DISPATCH_LEVEL is not allowed and the
        // work item must run.
        KeLowerIrql(old);
        EXPECT_EQ(status, STATUS_PENDING);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
        // Information is the bytes moved: 512 for the read, 0 for the eject and the shutdown.
        EXPECT_EQ(irp->IoStatus.Information, c.Length);
        EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
        irp->MdlAddress = nullptr;
        IoFreeIrp(irp);
        if (mdl) IoFreeMdl(mdl);
        if (c.Length) {
            EXPECT_EQ(data[0], 0x5A);
        }
        std::vector<ULONG> codes = Engine().CodesFor(context);
        codes.erase(codes.begin(), codes.begin() + (long)noticesBefore);
        EXPECT_EQ(codes, c.Notice ? std::vector<ULONG>{c.Notice} : std::vector<ULONG>{});
        // RaisedIrqlCalls counts engine calls at raised IRQL and must stay zero through every
        // case.
        EXPECT_EQ(Engine().RaisedIrqlCalls.load(), 0);
    }
}

} // namespace
} // namespace bustest
