// A disk's answers to the SCSI commands that describe it, asked through SCSI pass-through on its disk device
// and written as hex text files that sg3_utils and sdparm decode with --inhex.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <string>
#include <vector>

namespace volprobe {

// One command's answer: the data in, or the SCSI status and sense key when the disk refused it.
struct ScsiReply {
    NTSTATUS Status = STATUS_UNSUCCESSFUL; // of the request
    uint8_t ScsiStatus = 0;
    uint8_t SenseKey = 0;
    std::vector<uint8_t> Data;
    bool Answered() const { return NT_SUCCESS(Status) && ScsiStatus == 0; }
};

// Sends the CDB with IOCTL_SCSI_PASS_THROUGH, data in, up to Length bytes.
ScsiReply PassThroughIn(HANDLE disk, const std::vector<uint8_t>& cdb, uint32_t length);

// The bytes as hex text: two lower-case digits a byte, separated by spaces, 16 a line.
std::string HexText(const std::vector<uint8_t>& bytes);

// Writes into Folder: inquiry.hex (standard INQUIRY), vpd-XX.hex for every page the supported-pages page
// (vpd-00.hex) lists, XX the page code in two lower-case hex digits, capacity.hex (READ CAPACITY(10)),
// capacity16.hex (READ CAPACITY(16)) and mode-sense.hex (MODE SENSE(6), all pages). The disk is open for
// read and write, as pass-through needs. On failure *Error says which command or file failed.
bool DumpScsiAnswers(HANDLE disk, const std::string& folder, std::string* error);

} // namespace volprobe
