#pragma once
// The engine handles reported as removed, filled by the volume-removed event on the main thread and looked up
// by the closure's worker. Every operation takes the list's lock for itself.
#include <cstdint>
#include <mutex>
#include <vector>

class TVolumeHandleList {
public:
    void Add(uint64_t handle);
    bool Contains(uint64_t handle) const;
    // Takes every entry of the handle out; answers whether there was one.
    bool Remove(uint64_t handle);
    size_t Count() const;

private:
    mutable std::mutex FLock;
    std::vector<uint64_t> FHandles;
};
