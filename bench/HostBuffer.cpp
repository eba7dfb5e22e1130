/*
 * Maps private anonymous memory for a baseline buffer. When mmap fails, data_ stays null and the
 * destructor unmaps nothing.
 */
#include "HostBuffer.h"

#include <sys/mman.h>

#include <cstring>

HostBuffer::HostBuffer(uint64_t bytes, bool touched) : data_(nullptr), bytes_(bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    data_ = static_cast<unsigned char*>(memory);
    if (touched) std::memset(data_, 0x5A, bytes);
}

HostBuffer::~HostBuffer() {
    if (data_) munmap(data_, bytes_);
}
