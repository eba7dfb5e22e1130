/*
 * Writer appends numbers, copied in the host's byte order, and length-prefixed byte runs to a
 * growing buffer. Reader walks a received payload; its first short read latches failure, so every
 * later read yields zeros and Ok() reports false, letting a caller read several fields and check
 * once. SendFrame writes a 32-bit length word, optionally carrying one descriptor, then the
 * payload. ReceiveFrame reads the length word, picking up any descriptor, then the payload,
 * growing its buffer only as bytes arrive. Only the wait for a frame's first bytes is unbounded;
 * every later read honours the stall bound.
 */
#include "Wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hostwire {

// Every Writer method returns the writer, so fields chain, as in reply.U32(status).U8(1).
Writer& Writer::Raw(const void* data, size_t length) {
    auto* bytes = static_cast<const uint8_t*>(data);
    m_Bytes.insert(m_Bytes.end(), bytes, bytes + length);
    return *this;
}

bool Reader::Take(void* out, size_t length) {
    const uint8_t* at = Raw(length);
    if (!at) {
        // A failed read zero-fills the destination, so U8 through U64 return 0 rather than
        // uninitialised bytes once the reader has failed.
        std::memset(out, 0, length);
        return false;
    }
    std::memcpy(out, at, length);
    return true;
}

uint8_t Reader::U8() {
    uint8_t value;
    Take(&value, 1);
    return value;
}
uint16_t Reader::U16() {
    uint16_t value;
    Take(&value, 2);
    return value;
}
uint32_t Reader::U32() {
    uint32_t value;
    Take(&value, 4);
    return value;
}
uint64_t Reader::U64() {
    uint64_t value;
    Take(&value, 8);
    return value;
}

const uint8_t* Reader::Raw(size_t length) {
    // Once m_Ok is false every call fails here, even for length 0, so a reader never resumes after
    // an overrun.
    if (!m_Ok || length > m_Left) {
        m_Ok = false;
        return nullptr;
    }
    const uint8_t* at = m_At;
    m_At += length;
    m_Left -= length;
    return at;
}

bool Reader::Run(uint32_t most, const uint8_t** data, uint32_t* length) {
    *length = U32();
    // An over-long length fails the reader without consuming its bytes: with most 64 and a length
    // of 65 the result is false and *data is null.
    if (*length > most) m_Ok = false;
    *data = m_Ok ? Raw(*length) : nullptr;
    return m_Ok;
}

std::string Reader::Text(uint32_t most) {
    const uint8_t* data;
    uint32_t length;
    // On failure the text is empty and the reader stays failed; callers check Ok() or AtEnd()
    // afterwards.
    if (!Run(most, &data, &length)) return {};
    return std::string(reinterpret_cast<const char*>(data), length);
}

namespace {

bool WriteAll(int socket, const uint8_t* data, size_t length) {
    while (length) {
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; send then fails instead and
        // WriteAll returns false.
        ssize_t sent = send(socket, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // A send of 0 bytes also counts as failure, so the loop cannot spin without progress.
        if (sent <= 0) return false;
        data += sent;
        length -= (size_t)sent;
    }
    return true;
}

// Some bytes of a frame (0 when the peer has gone): with a stall bound (milliseconds, -1 none), -1 once
// that long passes with none arriving.
ssize_t ReadSome(int socket, uint8_t* data, size_t length, int stallMs) {
    for (;;) {
        // Only a bounded wait polls first; a hang-up also wakes poll, and the recv after it
        // returns 0.
        if (stallMs >= 0) {
            pollfd watched{socket, POLLIN, 0};
            int ready = poll(&watched, 1, stallMs);
            if (ready < 0 && errno == EINTR) continue;
            // A timeout (0) and a poll error both come back as -1, which callers treat like a lost
            // peer.
            if (ready <= 0) return -1;
        }
        ssize_t got = recv(socket, data, length, 0);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool ReadAll(int socket, uint8_t* data, size_t length, int stallMs) {
    while (length) {
        ssize_t got = ReadSome(socket, data, length, stallMs);
        if (got <= 0) return false;
        data += got;
        length -= (size_t)got;
    }
    return true;
}

// The most a frame's buffer grows by before its bytes have arrived.
constexpr size_t kFramePiece = 64 * 1024;

} // namespace

bool SendFrame(int socket, const std::vector<uint8_t>& payload, int passFd) {
    if (payload.size() > kMostFrame) return false;
    uint32_t length = (uint32_t)payload.size();
    if (passFd >= 0) {
        // The descriptor rides on the length word.
        iovec io{&length, sizeof(length)};
        // The control buffer is aligned for cmsghdr so the CMSG macros can address it.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
        ssize_t sent;
        do sent = sendmsg(socket, &message, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        // Anything but the whole four-byte length word fails the frame, and the payload is then
        // not sent.
        if (sent != sizeof(length)) return false;
    } else if (!WriteAll(socket, reinterpret_cast<const uint8_t*>(&length), sizeof(length))) {
        return false;
    }
    return WriteAll(socket, payload.data(), payload.size());
}

bool ReceiveFrame(int socket, std::vector<uint8_t>* payload, int* passedFd, int stallMs) {
    // A frame may be long in coming; once its first byte is there, the rest must follow within the bound.
    uint32_t length = 0;
    auto* lengthBytes = reinterpret_cast<uint8_t*>(&length);
    ssize_t got;
    if (passedFd) {
        *passedFd = -1;
        iovec io{&length, sizeof(length)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // MSG_CMSG_CLOEXEC marks a received descriptor close-on-exec, so it does not pass into
        // programs the process later executes.
        do got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        while (got < 0 && errno == EINTR);
        // Only an SCM_RIGHTS header holding exactly one int is taken; with several, the last one
        // wins.
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                header->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(passedFd, CMSG_DATA(header), sizeof(int));
        }
    } else {
        got = ReadSome(socket, lengthBytes, sizeof(length), -1);
    }
    // On every failure a received descriptor is closed and *passedFd reset, so a failed frame
    // leaves the caller owning nothing.
    auto fail = [passedFd] {
        if (passedFd && *passedFd >= 0) close(*passedFd);
        if (passedFd) *passedFd = -1;
        return false;
    };
    // Got counts the bytes of the length word already read; ReadAll fetches the rest under the
    // stall bound, e.g. got 1 leaves 3 to read.
    if (got <= 0 || !ReadAll(socket, lengthBytes + got, sizeof(length) - (size_t)got, stallMs) || length > kMostFrame)
        return fail();
    // The buffer grows with the bytes that arrive, never ahead of them by more than a piece: a length
    // announced is no promise of the bytes.
    payload->clear();
    while (payload->size() < length) {
        size_t have = payload->size();
        // For an announced 200,000 bytes, the first round grows the buffer by 65,536 and reads;
        // each round adds at most one piece beyond what has actually arrived.
        size_t piece = std::min<size_t>(length - have, kFramePiece);
        payload->resize(have + piece);
        got = ReadSome(socket, payload->data() + have, piece, stallMs);
        if (got <= 0) return fail();
        // The buffer shrinks back to the bytes received, so the next round starts where the data
        // ends.
        payload->resize(have + (size_t)got);
    }
    return true;
}

} // namespace hostwire
