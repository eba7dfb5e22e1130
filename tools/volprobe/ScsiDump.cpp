/*
 * Asks a disk SCSI commands through pass-through and saves each answer as a hex text file.
 * PassThroughIn packs the SCSI_PASS_THROUGH record, a sense area and a data area into one buffer,
 * which serves as both input and output. Ask wraps one named command, turning a refusal into an
 * error text and writing the reply through WriteHex and HexText. DumpScsiAnswers runs the fixed
 * commands first, then page 0x00, then every VPD page that page lists, stopping at the first
 * failure.
 */
#include "ScsiDump.h"

#include "DeviceCalls.h"

#include <ntddscsi.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace volprobe {
namespace {

// The request buffer: the record, room for fixed-format sense, then the data.
constexpr uint32_t kSenseOffset = sizeof(SCSI_PASS_THROUGH);
constexpr uint32_t kSenseLength = 32;
// Data starts right after the 32 sense bytes, that is at sizeof(SCSI_PASS_THROUGH) + 32.
constexpr uint32_t kDataOffset = kSenseOffset + kSenseLength;

// For example, page 0x83 gives "vpd-83.hex": 10 characters plus the terminator fit in 16.
std::string PageName(uint8_t page) {
    char name[16];
    std::snprintf(name, sizeof(name), "vpd-%02x.hex", page);
    return name;
}

struct Command {
    const char* File;
    std::vector<uint8_t> Cdb;
    // Length is both the data area's size and the count asked for. Each entry keeps it equal to
    // the allocation length in its CDB.
    uint32_t Length;
};

// The commands besides the VPD pages. READ CAPACITY(16) is SERVICE ACTION IN(16) with its service action
// 0x10 and the allocation length in bytes 10 to 13.
const Command kCommands[] = {
    {"inquiry.hex", {0x12, 0x00, 0x00, 0x00, 96, 0x00}, 96},
    {"capacity.hex", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
    {"capacity16.hex", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32},
    {"mode-sense.hex", {0x1A, 0x00, 0x3F, 0x00, 0xFF, 0x00}, 0xFF},
};

// INQUIRY with the EVPD bit (byte 1 = 0x01) asks for the page in byte 2, at most 255 bytes.
std::vector<uint8_t> VpdCdb(uint8_t page) { return {0x12, 0x01, page, 0x00, 0xFF, 0x00}; }

bool WriteHex(const std::string& folder, const std::string& file, const std::vector<uint8_t>& bytes,
              std::string* error) {
    std::string path = folder + "/" + file;
    std::ofstream out(path);
    out << HexText(bytes);
    out.close();
    // The stream state is checked after close, so a failed open, write or final flush all report
    // the path.
    if (!out) *error = path + ": cannot be written";
    return static_cast<bool>(out);
}

// Asks one command and writes its answer; a refusal is an error that names the command.
bool Ask(HANDLE disk, const std::string& folder, const std::string& file, const std::vector<uint8_t>& cdb,
         uint32_t length, std::vector<uint8_t>* data, std::string* error) {
    ScsiReply reply = PassThroughIn(disk, cdb, length);
    // Success from the request is not enough: a non-zero SCSI status, such as a check condition,
    // also counts as a refusal.
    if (!reply.Answered()) {
        char text[128];
        std::snprintf(text, sizeof(text), "%s: status 0x%08X, SCSI status 0x%02X, sense key 0x%X", file.c_str(),
                      (unsigned)reply.Status, reply.ScsiStatus, reply.SenseKey);
        *error = text;
        return false;
    }
    // Data is handed out before the write, so the caller has it even when writing the file fails.
    if (data) *data = reply.Data;
    return WriteHex(folder, file, reply.Data, error);
}

} // namespace

ScsiReply PassThroughIn(HANDLE disk, const std::vector<uint8_t>& cdb, uint32_t length) {
    std::vector<uint8_t> buffer(kDataOffset + length);
    SCSI_PASS_THROUGH spt{};
    spt.Length = sizeof(spt);
    spt.CdbLength = (UCHAR)cdb.size();
    spt.SenseInfoLength = kSenseLength;
    spt.DataIn = SCSI_IOCTL_DATA_IN;
    spt.DataTransferLength = length;
    spt.TimeOutValue = 10;
    spt.DataBufferOffset = kDataOffset;
    spt.SenseInfoOffset = kSenseOffset;
    std::memcpy(spt.Cdb, cdb.data(), cdb.size());
    std::memcpy(buffer.data(), &spt, sizeof(spt));
    ScsiReply reply;
    // Only the record is sent as input, while the whole buffer is the output. The driver writes
    // the sense and data into it at the offsets given in the record.
    reply.Status = engineclient::DeviceControl(disk, IOCTL_SCSI_PASS_THROUGH, buffer.data(), sizeof(spt), buffer.data(),
                                               (ULONG)buffer.size());
    if (!NT_SUCCESS(reply.Status)) return reply;
    // The record is read back because the driver fills in ScsiStatus, SenseInfoLength and
    // DataTransferLength.
    std::memcpy(&spt, buffer.data(), sizeof(spt));
    reply.ScsiStatus = spt.ScsiStatus;
    // In fixed-format sense the key is the low nibble of byte 2, so it is read only when more than
    // two sense bytes came back.
    if (spt.SenseInfoLength > 2) reply.SenseKey = buffer[kSenseOffset + 2] & 0x0F;
    // The count is clipped to Length, so a larger reported transfer cannot copy past the data
    // area.
    uint32_t moved = spt.DataTransferLength < length ? spt.DataTransferLength : length;
    reply.Data.assign(buffer.begin() + kDataOffset, buffer.begin() + kDataOffset + moved);
    return reply;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); i++) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), "%02x", bytes[i]);
        text += byte;
        // A newline follows every 16th byte and the last byte, and a space follows the others.
        // Three bytes give "aa bb cc\n"; no bytes give "".
        text += (i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ';
    }
    return text;
}

bool DumpScsiAnswers(HANDLE disk, const std::string& folder, std::string* error) {
    for (const Command& c : kCommands) {
        if (!Ask(disk, folder, c.File, c.Cdb, c.Length, nullptr, error)) return false;
    }
    // The supported-pages page lists its page codes from byte 4, as many as its length in bytes 2 and 3.
    std::vector<uint8_t> supported;
    if (!Ask(disk, folder, PageName(0x00), VpdCdb(0x00), 0xFF, &supported, error)) return false;
    // Byte 1 of a VPD answer is its page code. Anything other than 0x00, or fewer than four bytes,
    // is not a page list.
    if (supported.size() < 4 || supported[1] != 0x00) {
        *error = PageName(0x00) + ": not a supported-pages page";
        return false;
    }
    // For example, bytes 2 and 3 equal to 0x00 and 0x05 give end 9, so codes are read from bytes 4
    // to 8, clipped to what actually came back.
    size_t end = 4 + (((size_t)supported[2] << 8) | supported[3]);
    if (end > supported.size()) end = supported.size();
    for (size_t at = 4; at < end; at++) {
        uint8_t page = supported[at];
        // Page 0x00 is skipped because its file is already written.
        if (page != 0x00 && !Ask(disk, folder, PageName(page), VpdCdb(page), 0xFF, nullptr, error)) return false;
    }
    return true;
}

} // namespace volprobe
