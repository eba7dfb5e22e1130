/*
 * Builds one Call message for an NT system call, argument by argument in the order the machine
 * reads them, and records each caller-owned output location. Send sends the frame on this thread's
 * connection and waits for the reply. It copies the results back into those locations in the
 * recorded order, then runs the user APCs the reply carries. A length over kMostTransfer or an
 * output string with no buffer sets m_Refused, and Send then returns that status without using the
 * connection. Any malformed reply becomes STATUS_PORT_DISCONNECTED.
 */
#include "SyscallRequest.h"

#include "HostMessages.h"
#include "ThreadConnection.h"

#include <cstring>

namespace hostclient {

using hostwire::Arg;

SyscallRequest::SyscallRequest(hostwire::Syscall call) {
    // The frame begins with the message kind, then the call number, each as a U32.
    m_Request.U32((uint32_t)hostwire::Message::Call).U32((uint32_t)call);
}

SyscallRequest& SyscallRequest::Ulong(ULONG value) {
    m_Request.U32(value);
    return *this;
}

SyscallRequest& SyscallRequest::Boolean(BOOLEAN value) {
    m_Request.U8(value);
    return *this;
}

SyscallRequest& SyscallRequest::Handle(HANDLE value) {
    // Handles always travel as 64 bits.
    m_Request.U64((uint64_t)(ULONG_PTR)value);
    return *this;
}

SyscallRequest& SyscallRequest::In(const void* buffer, ULONG length) {
    // A refused length still writes the presence flag and the length, but no bytes; Send never
    // sends the frame.
    if (length > hostwire::kMostTransfer) m_Refused = STATUS_INSUFFICIENT_RESOURCES;
    m_Request.U8(buffer != nullptr).U32(length);
    if (buffer && NT_SUCCESS(m_Refused)) m_Request.Raw(buffer, length);
    return *this;
}

SyscallRequest& SyscallRequest::Out(void* buffer, ULONG length) {
    if (length > hostwire::kMostTransfer) m_Refused = STATUS_INSUFFICIENT_RESOURCES;
    // Only the caller's address and size travel; the buffer is filled from the reply, bounded by
    // the recorded length.
    m_Request.U8(buffer != nullptr).U64((uint64_t)(ULONG_PTR)buffer).U32(length);
    if (buffer) m_Results.push_back({Arg::Out, buffer, length});
    return *this;
}

SyscallRequest& SyscallRequest::Quad(const LARGE_INTEGER* value) {
    // An absent value is written as flag 0 with value 0.
    m_Request.U8(value != nullptr).U64(value ? (uint64_t)value->QuadPart : 0);
    return *this;
}

SyscallRequest& SyscallRequest::OutUlong(PULONG value) {
    // The current value is sent as well, so the same argument works for input and output.
    m_Request.U8(value != nullptr).U32(value ? *value : 0);
    if (value) m_Results.push_back({Arg::OutUlong, value, sizeof(ULONG)});
    return *this;
}

SyscallRequest& SyscallRequest::OutHandle(PHANDLE value) {
    m_Request.U8(value != nullptr).U64(value ? (uint64_t)(ULONG_PTR)*value : 0);
    if (value) m_Results.push_back({Arg::OutHandle, value, sizeof(HANDLE)});
    return *this;
}

SyscallRequest& SyscallRequest::Iosb(PIO_STATUS_BLOCK iosb) {
    m_Request.U8(iosb != nullptr);
    // Status is sign-extended through int64_t and restored by the cast in ReadResults.
    m_Request.U64(iosb ? (uint64_t)(int64_t)iosb->Status : 0).U64(iosb ? (uint64_t)iosb->Information : 0);
    if (iosb) m_Results.push_back({Arg::Iosb, iosb, sizeof(IO_STATUS_BLOCK)});
    return *this;
}

SyscallRequest& SyscallRequest::Attributes(const OBJECT_ATTRIBUTES* attributes) {
    m_Request.U8(attributes != nullptr);
    if (!attributes) return *this;
    m_Request.U32(attributes->Attributes).U64((uint64_t)(ULONG_PTR)attributes->RootDirectory);
    const UNICODE_STRING* name = attributes->ObjectName;
    m_Request.U8(name != nullptr);
    // A name whose Buffer is null goes as an empty run.
    if (name) m_Request.Run(name->Buffer, name->Buffer ? name->Length : 0);
    return *this;
}

SyscallRequest& SyscallRequest::String(const UNICODE_STRING* string) {
    m_Request.U8(string != nullptr);
    if (string) m_Request.Run(string->Buffer, string->Buffer ? string->Length : 0);
    return *this;
}

SyscallRequest& SyscallRequest::Address(const void* address) {
    m_Request.U64((uint64_t)(uintptr_t)address);
    return *this;
}

SyscallRequest& SyscallRequest::OutString(PUNICODE_STRING string) {
    // A string whose buffer is missing is the machine's to refuse, as it refuses such a call of its own.
    bool present = string != nullptr && (string->Buffer != nullptr || string->MaximumLength == 0);
    if (string && !present) m_Refused = STATUS_ACCESS_VIOLATION;
    // Only whole UTF-16 units are offered, so a capacity of 17 bytes is sent as 16.
    m_Request.U8(present).U32(present ? string->MaximumLength & ~1u : 0);
    if (present) m_Results.push_back({Arg::OutString, string, string->MaximumLength});
    return *this;
}

bool SyscallRequest::ReadResults(hostwire::Reader& reader, NTSTATUS status) {
    // Results are read in the order their arguments were added, which is the order the reply must
    // hold them.
    for (const Result& result : m_Results) {
        switch (result.Kind) {
        case Arg::Out: {
            const uint8_t* data;
            uint32_t length;
            if (!reader.Run(result.Length, &data, &length)) return false;
            std::memcpy(result.Target, data, length);
            break;
        }
        case Arg::OutString: {
            const uint8_t* data;
            uint32_t length;
            // The run is read, and an odd byte count rejected, even when the call failed, so the
            // results after it stay aligned.
            if (!reader.Run(result.Length, &data, &length) || length % 2) return false;
            auto* string = static_cast<PUNICODE_STRING>(result.Target);
            if (!NT_SUCCESS(status)) break; // the caller's string stays as it was
            std::memcpy(string->Buffer, data, length);
            string->Length = (USHORT)length;
            break;
        }
        case Arg::OutUlong: *static_cast<PULONG>(result.Target) = reader.U32(); break;
        case Arg::OutHandle: *static_cast<PHANDLE>(result.Target) = (HANDLE)(ULONG_PTR)reader.U64(); break;
        case Arg::Iosb: {
            auto* iosb = static_cast<PIO_STATUS_BLOCK>(result.Target);
            iosb->Status = (NTSTATUS)reader.U64();
            iosb->Information = (ULONG_PTR)reader.U64();
            break;
        }
        default: return false;
        }
    }
    // The results are accepted only when the reader met no error in any of its reads.
    return reader.Ok();
}

NTSTATUS SyscallRequest::Send() {
    if (!NT_SUCCESS(m_Refused)) return m_Refused;
    int connection = ThreadConnection();
    if (connection < 0) return STATUS_PORT_DISCONNECTED;
    std::vector<uint8_t> reply;
    if (!hostwire::SendFrame(connection, m_Request.Bytes()) || !hostwire::ReceiveFrame(connection, &reply)) {
        // After a failed send or receive the framing on the stream is unknown, so the thread's
        // connection is dropped.
        DropThreadConnection();
        return STATUS_PORT_DISCONNECTED;
    }
    hostwire::Reader reader(reply);
    auto status = (NTSTATUS)reader.U32();
    bool ran = reader.U8() != 0; // a call refused before it ran has no results
    // A call that ran but whose results are malformed is still reported as a lost connection.
    if (ran && !ReadResults(reader, status)) return STATUS_PORT_DISCONNECTED;
    // The user APCs delivered in the call run now, on this thread, in the order they were delivered.
    uint32_t count = reader.U32();
    // The count is bounded before the vector is sized from it.
    if (count > hostwire::kMostApcs) return STATUS_PORT_DISCONNECTED;
    struct Apc {
        uint64_t Routine, Context, Argument1, Argument2;
    };
    std::vector<Apc> apcs(count);
    for (Apc& apc : apcs) apc = {reader.U64(), reader.U64(), reader.U64(), reader.U64()};
    // Bytes left after the last APC fail the whole reply, and then no APC runs.
    if (!reader.AtEnd()) return STATUS_PORT_DISCONNECTED;
    // APCs run only after the whole reply has been checked; a null routine is skipped.
    for (const Apc& apc : apcs) {
        auto routine = reinterpret_cast<PKNORMAL_ROUTINE>(apc.Routine);
        if (routine) routine((PVOID)apc.Context, (PVOID)apc.Argument1, (PVOID)apc.Argument2);
    }
    // The call's own status, whatever the APCs did.
    return status;
}

} // namespace hostclient
