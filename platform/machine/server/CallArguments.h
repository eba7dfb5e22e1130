// The arguments of one system call from a client, copied out of its message into the machine process as the
// call's rules say, in the shape the kernel's system call takes them; and the results the reply carries back.
// Nothing points into the client: every buffer is the machine's own copy, as long as the message said.
#pragma once

#include "Syscalls.h"
#include "Wire.h"

#include <wdm.h>

#include <cstdint>
#include <vector>

namespace hostserver {

class CallArguments {
public:
    // Reads the arguments: STATUS_ACCESS_VIOLATION when the message does not hold them all or holds more,
    // STATUS_INVALID_PARAMETER for a buffer larger than a call may move or a name of odd length.
    NTSTATUS Decode(const std::vector<hostwire::Arg>& rules, hostwire::Reader& reader);

    HANDLE Handle(size_t i) const { return m_Slots[i].Handle; }
    ULONG Ulong(size_t i) const { return m_Slots[i].Ulong; }
    BOOLEAN Boolean(size_t i) const { return (BOOLEAN)m_Slots[i].Ulong; }
    // An In or Out buffer and its length; nullptr when the caller gave none.
    PVOID Buffer(size_t i) { return m_Slots[i].Present ? m_Slots[i].Bytes.data() : nullptr; }
    ULONG Length(size_t i) const { return m_Slots[i].Length; }
    PLARGE_INTEGER Quad(size_t i) { return m_Slots[i].Present ? &m_Slots[i].Quad : nullptr; }
    PULONG OutUlong(size_t i) { return m_Slots[i].Present ? &m_Slots[i].Ulong : nullptr; }
    PHANDLE OutHandle(size_t i) { return m_Slots[i].Present ? &m_Slots[i].Handle : nullptr; }
    PIO_STATUS_BLOCK Iosb(size_t i) { return m_Slots[i].Present ? &m_Slots[i].Iosb : nullptr; }
    POBJECT_ATTRIBUTES Attributes(size_t i) { return m_Slots[i].Present ? &m_Slots[i].Attributes : nullptr; }
    PUNICODE_STRING String(size_t i) { return m_Slots[i].Present ? &m_Slots[i].Name : nullptr; }
    PVOID Address(size_t i) const { return (PVOID)(ULONG_PTR)m_Slots[i].CallerAddress; }
    // An OutString's UNICODE_STRING: empty, over a buffer of the caller's maximum length.
    PUNICODE_STRING OutString(size_t i) { return String(i); }

    // A pointer the call wrote at Offset of Out buffer I into that buffer becomes the same place in the
    // caller's buffer; any other value becomes NULL, so no address of the machine goes out.
    void RebasePointer(size_t i, size_t offset);

    // The call's status and the results of its Out, OutUlong, OutHandle, Iosb and OutString arguments (a call refused
    // before it ran has only its status, and a zero byte for results).
    void EncodeResults(NTSTATUS status, hostwire::Writer& reply) const;

private:
    struct Slot {
        hostwire::Arg Kind{};
        bool Present = false;
        HANDLE Handle = nullptr;
        ULONG Ulong = 0;
        ULONG Length = 0;
        uint64_t CallerAddress = 0;
        std::vector<uint8_t> Bytes; // In and Out buffers, names (never empty when present)
        LARGE_INTEGER Quad{};
        IO_STATUS_BLOCK Iosb{};
        OBJECT_ATTRIBUTES Attributes{};
        UNICODE_STRING Name{};
    };
    NTSTATUS DecodeSlot(Slot& slot, hostwire::Reader& reader);
    // How many bytes of an Out buffer go back.
    ULONG WrittenLength(const Slot& slot, NTSTATUS status) const;

    std::vector<Slot> m_Slots;
};

} // namespace hostserver
