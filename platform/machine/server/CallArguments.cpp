/*
 * Turns a call message's arguments into slots in the shape the kernel call expects, and turns the
 * slots back into a reply. Decode walks the call's rule list in order; each DecodeSlot consumes
 * exactly the bytes its kind has on the wire, and decoding fails unless the message ends where the
 * last argument does. The call then works on the slots' own buffers. EncodeResults writes the
 * status, a 1, then, in order, the results of the present output slots, cutting each Out buffer to
 * the length WrittenLength derives. RebasePointer rewrites a pointer inside an Out buffer the call
 * has written.
 */
#include "CallArguments.h"

#include <cstring>

namespace hostserver {

using hostwire::Arg;

namespace {

// 0xFFFE is the largest even value a UNICODE_STRING's USHORT Length can hold.
constexpr uint32_t kMostName = 0xFFFE;

// A name run: even and short enough for a UNICODE_STRING; kept with room for a terminating zero.
NTSTATUS ReadName(hostwire::Reader& reader, std::vector<uint8_t>* bytes, UNICODE_STRING* name) {
    uint32_t length = reader.U32();
    // A message too short to hold the length is an access violation, kept apart from a length that
    // is merely invalid.
    if (!reader.Ok()) return STATUS_ACCESS_VIOLATION;
    if (length > kMostName || length % 2) return STATUS_INVALID_PARAMETER;
    const uint8_t* data = reader.Raw(length);
    if (!data) return STATUS_ACCESS_VIOLATION;
    bytes->assign(data, data + length);
    // A zero WCHAR follows the name but stays outside Length and MaximumLength: a 10-byte name
    // gives a 12-byte vector with Length 10.
    bytes->resize(length + sizeof(WCHAR), 0);
    // Buffer points into the slot's vector, so that vector must not be resized once the name is
    // set.
    name->Buffer = reinterpret_cast<PWCHAR>(bytes->data());
    name->Length = (USHORT)length;
    name->MaximumLength = (USHORT)length;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CallArguments::DecodeSlot(Slot& slot, hostwire::Reader& reader) {
    switch (slot.Kind) {
    // A Boolean shares the Ulong field; Boolean() narrows it back.
    case Arg::Ulong: slot.Ulong = reader.U32(); break;
    case Arg::Boolean: slot.Ulong = reader.U8(); break;
    case Arg::Handle: slot.Handle = (HANDLE)(ULONG_PTR)reader.U64(); break;
    case Arg::In: {
        slot.Present = reader.U8() != 0;
        uint32_t length = reader.U32();
        if (!reader.Ok()) return STATUS_ACCESS_VIOLATION;
        if (length > hostwire::kMostTransfer) return STATUS_INVALID_PARAMETER;
        slot.Length = length; // without a buffer, the kernel's own check sees the length
        if (!slot.Present) break;
        const uint8_t* data = reader.Raw(length);
        if (!data) return STATUS_ACCESS_VIOLATION; // the length goes beyond the message
        slot.Bytes.assign(data, data + length);
        // A present zero-length buffer still gets one byte, so data() is non-null and Buffer()
        // tells it apart from an absent one; Length stays 0.
        slot.Bytes.resize(length ? length : 1);
        break;
    }
    case Arg::Out:
        slot.Present = reader.U8() != 0;
        slot.CallerAddress = reader.U64();
        slot.Length = reader.U32();
        if (!reader.Ok()) return STATUS_ACCESS_VIOLATION;
        // The caller's buffer is bounded by its length; the machine's copy is exactly that long.
        if (slot.Length > hostwire::kMostTransfer) return STATUS_INVALID_PARAMETER;
        // The copy starts zeroed, so bytes the call leaves unwritten go back as zeros.
        if (slot.Present) slot.Bytes.assign(slot.Length ? slot.Length : 1, 0);
        break;
    case Arg::Quad:
        slot.Present = reader.U8() != 0;
        // The wire always carries the value, so it is read even when absent to keep later
        // arguments aligned.
        slot.Quad.QuadPart = (LONGLONG)reader.U64();
        break;
    case Arg::OutUlong:
        slot.Present = reader.U8() != 0;
        slot.Ulong = reader.U32();
        break;
    case Arg::OutHandle:
        slot.Present = reader.U8() != 0;
        slot.Handle = (HANDLE)(ULONG_PTR)reader.U64();
        break;
    case Arg::Iosb:
        slot.Present = reader.U8() != 0;
        slot.Iosb.Status = (NTSTATUS)reader.U64();
        slot.Iosb.Information = (ULONG_PTR)reader.U64();
        break;
    case Arg::Attributes: {
        slot.Present = reader.U8() != 0;
        // An absent OBJECT_ATTRIBUTES carries nothing more on the wire.
        if (!slot.Present) break;
        // The remaining fields, such as the security descriptor, stay zero from Slot{}.
        slot.Attributes.Length = sizeof(OBJECT_ATTRIBUTES);
        slot.Attributes.Attributes = reader.U32();
        slot.Attributes.RootDirectory = (HANDLE)(ULONG_PTR)reader.U64();
        bool named = reader.U8() != 0;
        if (!reader.Ok()) return STATUS_ACCESS_VIOLATION;
        if (named) {
            NTSTATUS status = ReadName(reader, &slot.Bytes, &slot.Name);
            if (!NT_SUCCESS(status)) return status;
            // ObjectName points at the Name in the same slot, so m_Slots must not reallocate after
            // decoding.
            slot.Attributes.ObjectName = &slot.Name;
        }
        break;
    }
    case Arg::String:
        slot.Present = reader.U8() != 0;
        if (slot.Present) return ReadName(reader, &slot.Bytes, &slot.Name);
        break;
    case Arg::Address: slot.CallerAddress = reader.U64(); break;
    case Arg::OutString: {
        slot.Present = reader.U8() != 0;
        uint32_t most = reader.U32();
        if (!reader.Ok()) return STATUS_ACCESS_VIOLATION;
        // The maximum is checked even when the string is absent, since the wire carries it either
        // way.
        if (most > kMostName || most % 2) return STATUS_INVALID_PARAMETER;
        if (!slot.Present) break;
        slot.Bytes.assign(most ? most : 1, 0);
        // A zero maximum gives a null buffer with MaximumLength 0.
        slot.Name.Buffer = most ? reinterpret_cast<PWCHAR>(slot.Bytes.data()) : nullptr;
        slot.Name.Length = 0;
        slot.Name.MaximumLength = (USHORT)most;
        break;
    }
    }
    // Catches short reads in the kinds that do not check Ok() part way, such as Ulong or Iosb.
    return reader.Ok() ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS CallArguments::Decode(const std::vector<Arg>& rules, hostwire::Reader& reader) {
    // All slots are made before decoding begins, so the pointers slots keep into themselves stay
    // valid.
    m_Slots.assign(rules.size(), Slot{});
    for (size_t i = 0; i < rules.size(); i++) {
        m_Slots[i].Kind = rules[i];
        NTSTATUS status = DecodeSlot(m_Slots[i], reader);
        if (!NT_SUCCESS(status)) return status;
    }
    // Bytes left after the last argument fail the call, as does any shortfall.
    return reader.AtEnd() ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

void CallArguments::RebasePointer(size_t i, size_t offset) {
    Slot& slot = m_Slots[i];
    // An absent buffer, or a pointer that would not fit within Length, is left as it is: with
    // Length 16, offset 8 is rebased but offset 9 is not.
    if (!slot.Present || offset + sizeof(uint64_t) > slot.Length) return;
    uint64_t value;
    std::memcpy(&value, slot.Bytes.data() + offset, sizeof(value));
    auto base = (uint64_t)(uintptr_t)slot.Bytes.data();
    // With the copy at 0x1000, Length 0x40 and the caller's buffer at 0x7000, a value of 0x1010
    // becomes 0x7010; 0x2000 becomes 0.
    value = value >= base && value < base + slot.Length ? slot.CallerAddress + (value - base) : 0;
    std::memcpy(slot.Bytes.data() + offset, &value, sizeof(value));
}

ULONG CallArguments::WrittenLength(const Slot& slot, NTSTATUS status) const {
    // NT_ERROR covers only error severity, so a warning status still returns the written bytes.
    if (NT_ERROR(status)) return 0;
    // What the call says it wrote: its I/O status block's count, else its returned length; a call that
    // says neither leaves the whole buffer as written.
    for (const Slot& other : m_Slots) {
        // The first Iosb argument decides even when it is absent, which sends nothing back:
        // Information 300 over a 256-byte buffer gives 256.
        if (other.Kind == Arg::Iosb)
            return other.Present ? (ULONG)std::min<ULONG_PTR>(other.Iosb.Information, slot.Length) : 0;
    }
    for (const Slot& other : m_Slots) {
        // Without an Iosb, the first present OutUlong caps the count the same way.
        if (other.Kind == Arg::OutUlong && other.Present) return std::min(other.Ulong, slot.Length);
    }
    return slot.Length;
}

void CallArguments::EncodeResults(NTSTATUS status, hostwire::Writer& reply) const {
    // The 1 says the call ran; a call refused before running gets status and 0 instead, written by
    // its server.
    reply.U32((uint32_t)status).U8(1);
    for (const Slot& slot : m_Slots) {
        if (!slot.Present) continue;
        switch (slot.Kind) {
        // Run writes the 32-bit count, then that many bytes of the machine's copy.
        case Arg::Out: reply.Run(slot.Bytes.data(), WrittenLength(slot, status)); break;
        case Arg::OutUlong: reply.U32(slot.Ulong); break;
        case Arg::OutHandle: reply.U64((uint64_t)(ULONG_PTR)slot.Handle); break;
        // The status is sign-extended to 64 bits, matching the u64 the request carried.
        case Arg::Iosb: reply.U64((uint64_t)(int64_t)slot.Iosb.Status).U64((uint64_t)slot.Iosb.Information); break;
        case Arg::OutString: {
            // The call may have pointed the string elsewhere or made it longer than its buffer: only what
            // lies in the machine's copy goes back.
            bool filled = NT_SUCCESS(status) && slot.Name.Buffer == reinterpret_cast<const WCHAR*>(slot.Bytes.data()) &&
                          slot.Name.Length <= slot.Name.MaximumLength && slot.Name.Length % 2 == 0;
            // With MaximumLength 20 and a Length of 24 set by the call, an empty run goes back.
            reply.Run(slot.Bytes.data(), filled ? slot.Name.Length : 0);
            break;
        }
        default: break;
        }
    }
}

} // namespace hostserver
