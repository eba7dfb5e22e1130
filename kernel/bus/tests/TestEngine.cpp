// The test engine's callbacks.
#include "TestEngine.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace bustest {

namespace {

// The one engine all callbacks report into; tests reach it through Engine() and clear it with
// Reset between cases.
TestEngine g_Engine;

// Misuse is counted rather than failed: a call at DISPATCH_LEVEL or above, and a call for a disk
// whose Gone flag is set. A null disk, as for an unknown context, only counts the IRQL.
VOID Check(TestDisk* disk) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) g_Engine.RaisedIrqlCalls++;
    if (disk && disk->Gone) g_Engine.CallsAfterRemoval++;
}

// The disk is looked up and checked before Lock is taken, because Disk takes the same
// non-recursive mutex itself. Codes 0 to 15 answer with their NotifyAnswer entry; any higher code
// is still recorded and gets STATUS_SUCCESS.
NTSTATUS Notify(ULONG code, DISKBUS_NOTIFY_RECORD* record) {
    TestDisk* disk = g_Engine.Disk(record->EngineContext);
    Check(disk);
    std::lock_guard<std::mutex> hold(g_Engine.Lock);
    g_Engine.Notices.push_back({code, record->EngineContext, record->ChildNumber, record->Extra});
    return code < 16 ? g_Engine.NotifyAnswer[code] : STATUS_SUCCESS;
}

NTSTATUS Transfer(bool write, ULONGLONG context, ULONGLONG offset, ULONG length, PVOID buffer, PIO_STATUS_BLOCK io) {
    TestDisk* disk = g_Engine.Disk(context);
    Check(disk);
    if (!disk) return STATUS_INVALID_HANDLE;
    // Writes share this path, so they are delayed as well.
    if (int delay = g_Engine.ReadDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    auto* bytes = static_cast<unsigned char*>(buffer);
    // The range is split at the end of Data. With 512 kept bytes, offset 500 and length 32, the
    // first piece is 12 bytes copied to or from Data; the other 20 read as zeros or are dropped on
    // write, yet Information still reports 32.
    for (ULONG done = 0; done < length;) {
        ULONGLONG at = offset + done;
        ULONG piece = length - done;
        if (at < disk->Data.size()) {
            piece = (ULONG)std::min<ULONGLONG>(piece, disk->Data.size() - at);
            if (write)
                std::memcpy(disk->Data.data() + at, bytes + done, piece);
            else
                std::memcpy(bytes + done, disk->Data.data() + at, piece);
        } else if (!write) {
            std::memset(bytes + done, 0, piece);
        }
        done += piece;
    }
    // A removal answered while the call slept is counted here.
    Check(disk); // still alive at the end of the call
    io->Status = STATUS_SUCCESS;
    io->Information = length;
    return STATUS_SUCCESS;
}

NTSTATUS Read(ULONGLONG c, ULONGLONG o, ULONG l, PVOID b, PIO_STATUS_BLOCK io) {
    return Transfer(false, c, o, l, b, io);
}
NTSTATUS Write(ULONGLONG c, ULONGLONG o, ULONG l, PVOID b, PIO_STATUS_BLOCK io) {
    return Transfer(true, c, o, l, b, io);
}

// Checked outside Lock for the same reason as in Notify; any code other than the two handled gives
// STATUS_INVALID_INFO_CLASS.
NTSTATUS Query(ULONGLONG context, ULONG code, PVOID reply) {
    Check(g_Engine.Disk(context));
    std::lock_guard<std::mutex> hold(g_Engine.Lock);
    if (code == DISKBUS_QUERY_CAN_REMOVE) {
        auto* answer = static_cast<DISKBUS_CAN_REMOVE_INFO*>(reply);
        *answer = {};
        answer->CanRemove = g_Engine.CanRemove;
        return g_Engine.CanRemoveStatus;
    }
    if (code == DISKBUS_QUERY_MOUNT_INFO) {
        std::memcpy(reply, &g_Engine.MountInfo, sizeof(DISKBUS_MOUNT_INFO));
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_INFO_CLASS;
}

} // namespace

TestEngine& Engine() { return g_Engine; }

DISKBUS_ENGINE_CALLBACKS EngineCallbacks() { return {nullptr, Notify, Read, Write, Query}; }

VOID TestEngine::Reset() {
    std::lock_guard<std::mutex> hold(Lock);
    // Clearing the map destroys every TestDisk, so old contexts no longer resolve and their
    // transfers get STATUS_INVALID_HANDLE.
    Disks.clear();
    Notices.clear();
    for (NTSTATUS& answer : NotifyAnswer) answer = STATUS_SUCCESS;
    CanRemove = 1;
    CanRemoveStatus = STATUS_SUCCESS;
    MountInfo = {};
    RaisedIrqlCalls = 0;
    CallsAfterRemoval = 0;
    ReadDelayMs = 0;
}

ULONGLONG TestEngine::AddDisk(ULONGLONG bytesKept) {
    auto disk = std::make_unique<TestDisk>();
    disk->Data.resize(bytesKept);
    // The context is the disk's own address, distinct for each live disk.
    auto context = reinterpret_cast<ULONGLONG>(disk.get());
    std::lock_guard<std::mutex> hold(Lock);
    Disks[context] = std::move(disk);
    return context;
}

TestDisk* TestEngine::Disk(ULONGLONG context) {
    std::lock_guard<std::mutex> hold(Lock);
    auto it = Disks.find(context);
    // The pointer is used after the lock is dropped; it stays valid until Reset clears the map.
    return it == Disks.end() ? nullptr : it->second.get();
}

std::vector<ULONG> TestEngine::CodesFor(ULONGLONG context) {
    std::lock_guard<std::mutex> hold(Lock);
    std::vector<ULONG> codes;
    for (const Notice& n : Notices)
        if (n.Context == context) codes.push_back(n.Code);
    return codes;
}

} // namespace bustest
