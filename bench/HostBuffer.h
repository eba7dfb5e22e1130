// Host memory for a benchmark's baseline side, in the state the engine's side measures into.
#pragma once

#include <cstdint>

// Bytes of new anonymous memory starting on a page boundary, as the machine's frames do: a copy into memory
// that starts off a cache line (a malloc'd block starts 16 bytes past a page) runs at half the host kernel's
// rate, so a baseline read into it would be twice as slow as the load it is set beside. Touched, it is
// written over once, so that its pages are there before a timed step, as the frames of an earlier load are;
// else no page of it is there yet. Unmapped at its end.
class HostBuffer {
public:
    HostBuffer(uint64_t bytes, bool touched);
    ~HostBuffer();
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    // nullptr when the memory could not be mapped.
    unsigned char* Data() const { return data_; }

private:
    unsigned char* data_;
    uint64_t bytes_;
};
