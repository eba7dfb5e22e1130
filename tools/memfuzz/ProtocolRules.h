// The fuzzer's own statement of the engine's rules, written from the protocol and kept apart from the
// engine's code: the shape of every control request and the status a malformed one gets, who may do what,
// and the answers of the volume devices' device controls.
#pragma once

#include "EngineProtocol.h"

#include <wdm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace memfuzz {

// ---- Access: one table ----

enum Action : int {
    ACTION_READ_INFORMATION, // GET_VOLUMES, QUERY_VOLUME, GET_DEVICE_NAME, GET_IMAGE_PATH
    ACTION_CHANGE_VOLUME,    // UNMOUNT, SET_PROPERTIES, MANAGE_LETTERS (removal)
    ACTION_STORED_DISKS,     // ADD_AUTO_VOLUME, DELETE_AUTO_VOLUME, DELETE_ALL_AUTO_VOLUMES
    ACTION_OPEN_VOLUME,      // opening the volume device for data: the open goes to its file system
    ACTION_OPEN_DIRECT,      // opening it for attributes only: the open goes to the engine's volume device
    ACTION_COUNT
};

// Whether a caller may do the action on a volume (the volume's creator and whether it was made for all
// users; both unused by actions that name no volume).
bool Allowed(int action, int caller, int creator, bool allUsers);

// ---- Control requests ----

struct ControlCode {
    uint32_t Code;
    const char* Name;
    uint32_t FixedLength; // the record's fixed part (0: no input)
    int HandleOffset;     // where the VolumeHandle sits; -1: none
    int Action;           // -1: no access rule
    bool Implemented;     // a well-formed request reaches a handler that serves it
    bool SizeProbe;       // with no output buffer, Information tells the length the reply needs
};

const std::vector<ControlCode>& ControlCodes();
const ControlCode* FindControlCode(uint32_t code);

// The status the protocol gives a malformed request (the first failed rule, in the protocol's order);
// nothing when the request is well formed. The caller's rights are not looked at here.
std::optional<NTSTATUS> MalformedStatus(uint32_t code, const uint8_t* input, uint32_t inputLength,
                                        uint32_t outputLength);

// ---- Device controls of a volume device ----

struct VolumeControlAnswer {
    NTSTATUS Status;
    uint64_t Information;
};

struct VolumeFacts {
    uint64_t Size;
    bool ReadOnly;
    uint32_t DeviceNameBytes; // the volume's NT device name, in bytes
};

struct VolumeControl {
    uint32_t Code;
    const char* Name;
    uint32_t OutputLength; // the size of the answer's record, for the generator (0: none)
    // The answer to a request from user mode; nothing where the rules leave it open.
    std::optional<VolumeControlAnswer> (*Expected)(const VolumeFacts& volume, const uint8_t* input,
                                                   uint32_t inputLength, uint32_t outputLength);
};

const std::vector<VolumeControl>& VolumeControls();

// The access a device control needs of the handle (its code's access bits) as FILE_READ_DATA and
// FILE_WRITE_DATA.
ACCESS_MASK RequiredAccess(uint32_t code);

std::string StatusText(NTSTATUS status);

} // namespace memfuzz
