// The bus's test machine: memdbus loaded as the service "MEMDPort", the test engine registered with it, the
// bus's root device "Root\MEMD", and the requests the tests send to the control device and the children.
#pragma once

#include "TestEngine.h"

#include <sim/Machine.h>
#include <sim/PlugPlay.h>

#include <ntddk.h>
#include <srb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bustest {

using Bytes = std::vector<UCHAR>;

struct Reply {
    NTSTATUS Status;
    ULONG_PTR Information;
    Bytes Data;
};

// A device control (or internal one) to the device itself, as a driver sends it; Data holds the
// output bytes whatever the status.
Reply Control(PDEVICE_OBJECT device, ULONG code, const Bytes& input, ULONG outputLength, bool internal);

// The device a name leads to (through links), not referenced; null when none.
PDEVICE_OBJECT Named(const std::u16string& name);

template <class T>
Bytes BytesOf(const T& value) {
    const auto* p = reinterpret_cast<const UCHAR*>(&value);
    return Bytes(p, p + sizeof(T));
}

DISKBUS_CREATE_DISK_INPUT DiskInput(ULONGLONG context, ULONGLONG size, ULONG flags = 0, USHORT sectorSize = 512);

// One SRB to the child, as the disk class driver sends it, over the buffer (an MDL over it unless noMdl).
struct ScsiReply {
    NTSTATUS Status;
    SCSI_REQUEST_BLOCK Srb;
    UCHAR Sense[18];
};
ScsiReply SendSrb(PDEVICE_OBJECT child, UCHAR function, const Bytes& cdb, Bytes* data, ULONG dataOffset = 0,
                  bool noMdl = false);

class BusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Loads memdbus and registers the test engine; with a root device, the bus device is made too.
    void StartBus(bool rootDevice = true);
    Reply Internal(ULONG code, const Bytes& input, ULONG outputLength);
    // Creates a disk of the test engine; the child device, or null.
    NTSTATUS CreateDisk(const DISKBUS_CREATE_DISK_INPUT& input, PDEVICE_OBJECT* child);
    NTSTATUS RemoveDisk(ULONGLONG context);
    PDEVICE_OBJECT BusPdo() const { return busPdo; }
    void ShutDown();
    bool down = false;

    std::unique_ptr<sim::Machine> machine;
    PDEVICE_OBJECT control = nullptr;
    PDEVICE_OBJECT busPdo = nullptr;
    std::u16string busPath;
};

} // namespace bustest
