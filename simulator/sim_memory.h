// Accounting of the memory the service hands out: every block lives in a registry from
// its allocation until WinBioFree releases it, so a test can ask how many are outstanding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace zev::sim {

struct MemoryStats {
    std::uint64_t outstanding = 0;
    std::uint64_t allocated = 0;
    std::uint64_t freed = 0;
    std::uint64_t outstandingBytes = 0;
};

class MemoryRegistry {
public:
    MemoryRegistry() = default;
    ~MemoryRegistry();
    MemoryRegistry(const MemoryRegistry&) = delete;
    MemoryRegistry& operator=(const MemoryRegistry&) = delete;

    // A zero-filled block of at least size bytes, aligned for any framework record;
    // nullptr when memory is exhausted. Never blocks beyond the registry's own lock.
    [[nodiscard]] void* Allocate(std::size_t size);

    // Releases a block handed out by Allocate. False (and nothing changes) for an address
    // that is not a live block: unknown, already released, or pointing inside a block.
    bool Release(void* address);

    [[nodiscard]] bool IsLive(const void* address) const;
    [[nodiscard]] MemoryStats Stats() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::size_t> live_;
    std::uint64_t allocated_ = 0;
    std::uint64_t freed_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace zev::sim
