// A user-mode program's handle on the volume engine's control device and the requests it sends through it.
#pragma once

#include <wdm.h>

#include "EngineProtocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace engineclient {

class EngineClient {
public:
    // Opens the control device for read and write from the calling thread, by the name programs use.
    explicit EngineClient(const std::u16string& name = MEMV_CONTROL_WIN32_NAME);
    ~EngineClient();
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    HANDLE Handle = nullptr;
    NTSTATUS OpenStatus = STATUS_UNSUCCESSFUL;
    ULONG_PTR OpenInformation = 0; // what the open reported (FILE_OPENED)

    // A request; *Returned receives the bytes the engine reports.
    NTSTATUS Send(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                  ULONG_PTR* returned = nullptr);
    NTSTATUS Send(ULONG code, const std::vector<uint8_t>& input, void* output = nullptr, ULONG outputLength = 0,
                  ULONG_PTR* returned = nullptr);

    // The create and mount requests, which answer with a MountResult.
    NTSTATUS Mount(ULONG code, const std::vector<uint8_t>& input, MountResult* result, ULONG_PTR* returned = nullptr);
    NTSTATUS CreateVolume(const std::vector<uint8_t>& input, MountResult* result, ULONG_PTR* returned = nullptr);
    NTSTATUS Unmount(uint64_t volume, bool force, bool wipe);
    // Saves the volume into its own image (an empty path) or into the file the NT path names.
    NTSTATUS SaveImage(uint64_t volume, uint32_t saveFlags, const std::u16string& path = {});
    // The autosave period in seconds (0: off) and its SaveFlags.
    NTSTATUS SetFlushState(uint64_t volume, uint32_t period, uint32_t flags);
    NTSTATUS Format(uint64_t volume, uint32_t fileSystem, uint32_t formatOptions, const std::string& label);
    NTSTATUS Query(uint64_t volume, VolumeInfoReply* reply);
    // The volume list, probed for its size first and asked again when volumes came meanwhile.
    NTSTATUS Volumes(std::vector<uint64_t>* volumes);
    // A CountedString reply (IOCTL_MEMV_GET_DEVICE_NAME, IOCTL_MEMV_GET_IMAGE_PATH), with a size probe first;
    // an empty reply is an empty string. A reply whose count does not match its length is
    // STATUS_INVALID_DEVICE_STATE.
    NTSTATUS String(ULONG code, uint64_t volume, std::u16string* text);
    NTSTATUS DeviceName(uint64_t volume, std::u16string* name);
};

} // namespace engineclient
