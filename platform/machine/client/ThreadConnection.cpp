#include "ThreadConnection.h"

#include "HostMessages.h"
#include "Wire.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostclient {
namespace {

// The process's connection, read from the environment once; -1 when there is none.
int ProcessConnection() {
    static int connection = [] {
        const char* text = std::getenv(hostwire::kProcessSocketVariable);
        if (!text || !*text) return -1;
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(text, &end, 10);
        struct stat info {};
        if (errno || *end || value < 0 || value > 1 << 20 || fstat((int)value, &info) != 0 || !S_ISSOCK(info.st_mode))
            return -1;
        // Programs this one starts are not processes of the machine.
        fcntl((int)value, F_SETFD, FD_CLOEXEC);
        return (int)value;
    }();
    return connection;
}

std::mutex g_ProcessLock; // one thread at a time asks the process's connection for a thread connection

struct ThreadSlot {
    int Socket = -1;
    bool Failed = false;
    ~ThreadSlot() {
        if (Socket >= 0) close(Socket); // the machine ends the thread
    }
};
thread_local ThreadSlot t_Slot;

// One question on the process's connection, whose answer passes a connection along: the status, then
// what follows it in *Reader's remaining bytes. Returns -1 with the status when no connection came.
int AskProcess(hostwire::Writer& request, uint32_t* status, std::vector<uint8_t>* reply,
               std::optional<hostwire::Reader>* rest) {
    *status = (uint32_t)STATUS_PORT_DISCONNECTED;
    int process = ProcessConnection();
    if (process < 0) return -1;
    std::lock_guard<std::mutex> guard(g_ProcessLock);
    int passed = -1;
    if (!hostwire::SendFrame(process, request.Bytes()) || !hostwire::ReceiveFrame(process, reply, &passed)) return -1;
    rest->emplace(*reply);
    *status = (*rest)->U32();
    if (!(*rest)->Ok() || *status != 0 || passed < 0) {
        if (passed >= 0) close(passed);
        if (*status == 0) *status = (uint32_t)STATUS_PORT_DISCONNECTED;
        return -1;
    }
    return passed;
}

int AskForThreadConnection() {
    hostwire::Writer request;
    request.U32((uint32_t)hostwire::Message::NewThread);
    uint32_t status;
    std::vector<uint8_t> reply;
    std::optional<hostwire::Reader> rest;
    int passed = AskProcess(request, &status, &reply, &rest);
    if (passed >= 0 && !rest->AtEnd()) {
        close(passed);
        return -1;
    }
    return passed;
}

} // namespace

int ThreadConnection() {
    if (t_Slot.Socket < 0 && !t_Slot.Failed) {
        t_Slot.Socket = AskForThreadConnection();
        t_Slot.Failed = t_Slot.Socket < 0;
    }
    return t_Slot.Socket;
}

NTSTATUS CreateThreadConnection(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                int* Connection, PHANDLE ThreadHandle) {
    hostwire::Writer request;
    request.U32((uint32_t)hostwire::Message::CreateThread)
        .U64((uint64_t)(uintptr_t)ProcessHandle)
        .U32(DesiredAccess)
        .U32(HandleAttributes);
    uint32_t status;
    std::vector<uint8_t> reply;
    std::optional<hostwire::Reader> rest;
    int passed = AskProcess(request, &status, &reply, &rest);
    if (passed < 0) return (NTSTATUS)status;
    uint64_t handle = rest->U64();
    if (!rest->AtEnd()) {
        close(passed);
        return STATUS_PORT_DISCONNECTED;
    }
    *Connection = passed;
    *ThreadHandle = (HANDLE)(uintptr_t)handle;
    return STATUS_SUCCESS;
}

void AdoptThreadConnection(int connection) {
    if (t_Slot.Socket >= 0) close(t_Slot.Socket);
    t_Slot.Socket = connection;
    t_Slot.Failed = connection < 0;
}

void DropThreadConnection() {
    if (t_Slot.Socket >= 0) close(t_Slot.Socket);
    t_Slot.Socket = -1;
    t_Slot.Failed = true;
}

} // namespace hostclient
