// The lock of a synchronous file object (FO_SYNCHRONOUS_IO) that the I/O manager holds over each call on it.
#pragma once

#include "Io.h"

namespace ntos {

// Held over a call on a synchronous file object, as the I/O manager holds the file object's lock: its calls
// run one at a time, so its position and its file system's scan state are never shared mid-call, and the
// cleanup of its last handle waits for the call that runs. Busy says
// that a call holds it; a caller that finds it busy counts itself in Waiters and waits for the Lock event,
// which the release sets when anyone waits.
class FileObjectLock {
public:
    explicit FileObjectLock(PFILE_OBJECT file) : m_File((FileObjectFlags(file) & FO_SYNCHRONOUS_IO) ? file : nullptr) {
        if (!m_File || TryTake()) return;
        __atomic_add_fetch(&m_File->Waiters, 1, __ATOMIC_SEQ_CST);
        while (!TryTake()) KeWaitForSingleObject(&m_File->Lock, Executive, KernelMode, FALSE, nullptr);
        __atomic_sub_fetch(&m_File->Waiters, 1, __ATOMIC_SEQ_CST);
    }
    ~FileObjectLock() {
        if (!m_File) return;
        __atomic_store_n(&m_File->Busy, 0u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&m_File->Waiters, __ATOMIC_SEQ_CST)) KeSetEvent(&m_File->Lock, IO_NO_INCREMENT, FALSE);
    }
    FileObjectLock(const FileObjectLock&) = delete;
    FileObjectLock& operator=(const FileObjectLock&) = delete;

private:
    bool TryTake() {
        ULONG idle = 0;
        return __atomic_compare_exchange_n(&m_File->Busy, &idle, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    PFILE_OBJECT m_File;
};

} // namespace ntos
