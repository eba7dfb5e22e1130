// Engine requests and volume opens made by a program of a given user: each call runs in a process of its
// own with that identity, as separate programs of several users and logons do.
#pragma once

#include "HandlerTestSupport.h"

// A 1 MiB RAM volume made by the identity with the mount flags and file system; its handle, and its device
// name when asked for.
inline uint64_t CreateAs(const sim::UserIdentity& who, uint32_t mountFlags, std::u16string* device = nullptr,
                         uint32_t fileSystem = FILE_SYSTEM_NONE) {
    uint64_t handle = 0;
    sim::UserProcess process("creator.exe", who);
    process.Run([&] {
        EngineClient engine;
        VolumeShape shape;
        shape.Size = 1 * MiB;
        shape.MountFlags |= mountFlags;
        shape.FileSystem = fileSystem;
        MountResult result = engine.CreateVolume(CreateVolumeInput(shape));
        ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
        handle = result.VolumeHandle;
        if (device) {
            EXPECT_EQ(engine.DeviceName(handle, device), STATUS_SUCCESS);
        }
    });
    return handle;
}

// The status of an open of the name with the access by the identity (closed at once).
inline NTSTATUS OpenAs(const sim::UserIdentity& who, const std::u16string& name,
                       ACCESS_MASK access = FILE_READ_ATTRIBUTES) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    sim::UserProcess process("open.exe", who);
    process.Run([&] {
        HANDLE handle = nullptr;
        status = OpenDevice(name, access, &handle);
        if (NT_SUCCESS(status)) NtClose(handle);
    });
    return status;
}

// Unmounts the volume as the identity (with force unless asked otherwise), which must succeed.
inline void UnmountAs(const sim::UserIdentity& who, uint64_t handle, bool force = true) {
    sim::UserProcess process("creator.exe", who);
    process.Run([&] {
        EngineClient engine;
        EXPECT_EQ(engine.Unmount(handle, force, false), STATUS_SUCCESS);
    });
}
