// A process of the machine written by hand for the machine process tests: its connection, connections
// for its threads, and system calls sent as frames, each argument given as the machine reads it.
#pragma once

#include "EngineProtocol.h"
#include "HostMessages.h"
#include "MachineSocket.h"
#include "Syscalls.h"
#include "Wire.h"

#include <wdm.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace rawprogram {

using hostwire::Message;
using hostwire::Syscall;

// A process of the machine written by hand: its connection, and connections for its threads.
class RawProcess {
public:
    RawProcess(const std::string& folder, const std::string& user) : m_Socket(hostserver::ConnectToMachine(folder)) {
        hostwire::Writer create;
        create.U32((uint32_t)Message::CreateProcess)
            .U8(0)
            .Run(user.data(), (uint32_t)user.size())
            .Run("raw", 3)
            .Run("", 0);
        std::vector<uint8_t> reply;
        if (m_Socket < 0) return;
        // A refusal of the connection comes whether the request could be sent or not.
        hostwire::SendFrame(m_Socket, create.Bytes());
        if (hostwire::ReceiveFrame(m_Socket, &reply)) {
            hostwire::Reader reader(reply);
            Status = (NTSTATUS)reader.U32();
            if (!NT_SUCCESS(Status)) Text = reader.Text(hostwire::kMostText);
        }
    }
    ~RawProcess() {
        for (int socket : m_Threads) close(socket);
        if (m_Socket >= 0) close(m_Socket);
    }
    // A connection for a new thread; -1 when refused (ThreadStatus says why).
    int Thread() {
        hostwire::Writer ask;
        ask.U32((uint32_t)Message::NewThread);
        std::vector<uint8_t> reply;
        int thread = -1;
        ThreadStatus = STATUS_PORT_DISCONNECTED;
        if (hostwire::SendFrame(m_Socket, ask.Bytes()) && hostwire::ReceiveFrame(m_Socket, &reply, &thread))
            ThreadStatus = (NTSTATUS)hostwire::Reader(reply).U32();
        if (thread >= 0) m_Threads.push_back(thread);
        return thread;
    }

    // Asks for a started thread of the process named by the handle: the answer's status (and its handle).
    NTSTATUS StartThread(uint64_t processHandle, uint64_t* threadHandle, int* threadSocket = nullptr) {
        hostwire::Writer ask;
        ask.U32((uint32_t)Message::CreateThread).U64(processHandle).U32(THREAD_ALL_ACCESS).U32(0);
        std::vector<uint8_t> reply;
        int thread = -1;
        if (!hostwire::SendFrame(m_Socket, ask.Bytes()) || !hostwire::ReceiveFrame(m_Socket, &reply, &thread))
            return STATUS_PORT_DISCONNECTED;
        hostwire::Reader reader(reply);
        auto status = (NTSTATUS)reader.U32();
        if (NT_SUCCESS(status)) *threadHandle = reader.U64();
        if (thread >= 0) m_Threads.push_back(thread);
        if (threadSocket) *threadSocket = thread;
        if (NT_SUCCESS(status) != (thread >= 0)) return STATUS_PORT_DISCONNECTED; // a connection with success only
        return status;
    }

    NTSTATUS Status = STATUS_PORT_DISCONNECTED;
    NTSTATUS ThreadStatus = STATUS_PORT_DISCONNECTED;
    std::string Text; // what a refused creation said

private:
    int m_Socket;
    std::vector<int> m_Threads;
};

struct RawAnswer {
    bool Answered = false;
    NTSTATUS Status = 0;
    bool Ran = false;
    std::vector<uint8_t> Results; // what follows the status and the ran byte
};

inline RawAnswer Send(int thread, const std::vector<uint8_t>& call) {
    RawAnswer answer;
    std::vector<uint8_t> reply;
    if (!hostwire::SendFrame(thread, call) || !hostwire::ReceiveFrame(thread, &reply)) return answer;
    hostwire::Reader reader(reply);
    answer.Answered = true;
    answer.Status = (NTSTATUS)reader.U32();
    answer.Ran = reader.U8() != 0;
    const uint8_t* rest = reader.Raw(reply.size() - 5);
    if (rest) answer.Results.assign(rest, rest + reply.size() - 5);
    return answer;
}

inline hostwire::Writer CallOf(Syscall call) {
    hostwire::Writer writer;
    writer.U32((uint32_t)Message::Call).U32((uint32_t)call);
    return writer;
}

inline std::vector<uint8_t> Close(uint64_t handle) { return CallOf(Syscall::Close).U64(handle).Bytes(); }

// NtQuerySymbolicLinkObject with the target's maximum length given by hand.
inline std::vector<uint8_t> QueryLink(uint64_t handle, uint32_t maximumLength) {
    return CallOf(Syscall::QuerySymbolicLinkObject).U64(handle).U8(1).U32(maximumLength).U8(0).U32(0).Bytes();
}

// NtQueueApcThread of a routine at an address of the caller's.
inline std::vector<uint8_t> QueueApc(uint64_t thread) {
    return CallOf(Syscall::QueueApcThread).U64(thread).U64(0x1000).U64(1).U64(2).U64(3).Bytes();
}

// NtOpenFile of a name given as bytes; its handle comes back first among the results.
inline std::vector<uint8_t> Open(const std::u16string& name, uint32_t nameBytes) {
    return CallOf(Syscall::OpenFile)
        .U8(1)
        .U64(0) // handle
        .U32(GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE)
        .U8(1)
        .U32(OBJ_CASE_INSENSITIVE)
        .U64(0) // root directory
        .U8(1)
        .Run(name.data(), nameBytes)
        .U8(1)
        .U64(0)
        .U64(0) // I/O status block
        .U32(FILE_SHARE_READ | FILE_SHARE_WRITE)
        .U32(FILE_SYNCHRONOUS_IO_NONALERT)
        .Bytes();
}

// NtDeviceIoControlFile with the input and output described by hand.
inline std::vector<uint8_t> Control(uint64_t handle, uint8_t inPresent, uint32_t inLength, uint32_t inBytes,
                                    uint8_t outPresent, uint32_t outLength) {
    hostwire::Writer writer = CallOf(Syscall::DeviceIoControlFile);
    writer.U64(handle).U8(1).U64(0).U64(0).U32(IOCTL_MEMV_GET_VOLUMES).U8(inPresent).U32(inLength);
    std::vector<uint8_t> input(inBytes, 0);
    writer.Raw(input.data(), input.size());
    return writer.U8(outPresent).U64(0x1000).U32(outLength).Bytes();
}

} // namespace rawprogram
