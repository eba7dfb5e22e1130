// A reader-writer lock for lookups that many threads make at once and changes that are rare (a process's
// handle table): each reader counts itself on its processor's cache line, so concurrent lookups do not
// fight over one line; a writer bars new readers and waits until every processor's count is 0.
#pragma once

#include "ProcessorSlot.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ntos {

class ProcessorSharedLock {
public:
    // Exclusive (BasicLockable, for std::lock_guard).
    void lock() {
        writers_.lock();
        writer_.store(true);
        for (Slot& slot : slots_)
            while (slot.Readers.load() != 0) std::this_thread::yield();
    }
    void unlock() {
        writer_.store(false);
        writers_.unlock();
    }

    // Shared: returns the slot to give back to unlock_shared.
    unsigned lock_shared() {
        unsigned index = CurrentProcessorSlot(kSlots);
        for (;;) {
            slots_[index].Readers.fetch_add(1);
            if (!writer_.load()) return index;
            slots_[index].Readers.fetch_sub(1);
            std::lock_guard<std::mutex> wait(writers_); // until the writer is done
        }
    }
    void unlock_shared(unsigned index) { slots_[index].Readers.fetch_sub(1); }

private:
    static constexpr unsigned kSlots = 16;
    struct alignas(64) Slot {
        std::atomic<uint32_t> Readers{0};
    };
    Slot slots_[kSlots];
    alignas(64) std::atomic<bool> writer_{false};
    std::mutex writers_;
};

// Holds a ProcessorSharedLock shared for a scope.
class SharedSection {
public:
    explicit SharedSection(ProcessorSharedLock& lock) : lock_(lock), slot_(lock.lock_shared()) {}
    ~SharedSection() { lock_.unlock_shared(slot_); }
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;

private:
    ProcessorSharedLock& lock_;
    unsigned slot_;
};

} // namespace ntos
