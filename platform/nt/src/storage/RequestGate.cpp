// Requests in flight on a storage device, and the wait for them at its removal.
#include "StorageStack.h"

namespace ntos::storage {

void InitGate(RequestGate* gate) {
    gate->Count = 1;
    gate->Closed = 0;
    KeInitializeEvent(&gate->Drained, NotificationEvent, FALSE);
}

bool EnterGate(RequestGate* gate) {
    InterlockedIncrement(&gate->Count);
    if (InterlockedCompareExchange(&gate->Closed, 0, 0)) {
        LeaveGate(gate);
        return false;
    }
    return true;
}

void LeaveGate(RequestGate* gate) {
    if (InterlockedDecrement(&gate->Count) == 0) KeSetEvent(&gate->Drained, IO_NO_INCREMENT, FALSE);
}

void CloseGateAndWait(RequestGate* gate) {
    if (InterlockedExchange(&gate->Closed, 1)) return;
    LeaveGate(gate); // the owner's count
    KeWaitForSingleObject(&gate->Drained, Executive, KernelMode, FALSE, nullptr);
}

} // namespace ntos::storage
