// Device and page-locked host memory of the emulated GPUs. Both are anonymous mappings reserved
// without backing, so an allocation that is never written costs no host memory.
#include <sys/mman.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim_config.h"
#include "sim_internal.h"

namespace {

// One recorded mapping. `bytes` is the length that was mapped, so it serves both the range checks
// and the later munmap.
struct Allocation {
    int device;  // -1 for page-locked host memory
    size_t bytes;
};

// One mutex guards both the block table and the per-GPU totals. An allocation's entry and its
// share of `used` therefore change together.
struct MemoryState {
    std::mutex mutex;
    std::map<uintptr_t, Allocation> blocks;  // by start address
    std::vector<size_t> used;                // per GPU
};

MemoryState& state()
{
    // Built on first use with the GPU count of that moment and never deleted, so the table
    // outlives static destructors. `used` is never resized afterwards.
    static MemoryState* s = [] {
        auto* m = new MemoryState;
        m->used.assign(static_cast<size_t>(sim_gpu_count()), 0);
        return m;
    }();
    return *s;
}

void* map_bytes(size_t bytes)
{
    // MAP_NORESERVE reserves address space without committing memory. MAP_FAILED is turned into
    // nullptr so callers test a single value.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// The allocation that contains ptr, or blocks.end().
std::map<uintptr_t, Allocation>::iterator containing(MemoryState& s, uintptr_t ptr)
{
    // upper_bound finds the first block starting after ptr, so the block just before it is the
    // only one that can contain ptr. Example: a block at 0x1000 of 0x100 bytes holds 0x1080 but
    // not 0x1100.
    auto it = s.blocks.upper_bound(ptr);
    if (it == s.blocks.begin())
        return s.blocks.end();
    --it;
    return ptr < it->first + it->second.bytes ? it : s.blocks.end();
}

// `device_kind` only selects a kind: negative frees host memory, anything else frees device
// memory. Lookup is by exact start address, so an interior pointer, an unknown pointer or one of
// the other kind returns false and changes nothing.
bool release(int device_kind, void* ptr)
{
    MemoryState& s = state();
    size_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.blocks.find(reinterpret_cast<uintptr_t>(ptr));
        bool host = it != s.blocks.end() && it->second.device < 0;
        if (it == s.blocks.end() || host != (device_kind < 0))
            return false;
        bytes = it->second.bytes;
        if (!host)
            s.used[static_cast<size_t>(it->second.device)] -= bytes;
        s.blocks.erase(it);
    }
    // The entry is already erased, so no other call can find this range while it is unmapped
    // outside the lock.
    munmap(ptr, bytes);
    return true;
}

}  // namespace

void* sim_device_alloc(int device, size_t bytes)
{
    if (device < 0 || device >= sim_gpu_count() || bytes == 0)
        return nullptr;
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    size_t& used = s.used[static_cast<size_t>(device)];
    // Written as total minus used so that `used + bytes` cannot overflow. Example: total 16, used
    // 10, request 7 gives 7 > 6, so the allocation is refused.
    if (bytes > sim_gpu(device).total_bytes - used)
        return nullptr;
    // Mapping happens under the lock, so two threads cannot both pass the capacity check before
    // either has counted its bytes.
    void* p = map_bytes(bytes);
    if (!p)
        return nullptr;
    used += bytes;
    s.blocks[reinterpret_cast<uintptr_t>(p)] = {device, bytes};
    return p;
}

bool sim_device_free(void* ptr) { return release(0, ptr); }

void* sim_host_alloc(size_t bytes)
{
    // Host buffers are recorded with device -1 and never counted against any GPU.
    if (bytes == 0)
        return nullptr;
    void* p = map_bytes(bytes);
    if (!p)
        return nullptr;
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.blocks[reinterpret_cast<uintptr_t>(p)] = {-1, bytes};
    return p;
}

bool sim_host_free(void* ptr) { return release(-1, ptr); }

bool sim_device_range(const void* ptr, size_t bytes, int* device)
{
    MemoryState& s = state();
    auto start = reinterpret_cast<uintptr_t>(ptr);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = containing(s, start);
    // `end - start` cannot go negative because `start` lies inside the block. Comparing against it
    // avoids overflow of `start + bytes`.
    if (it == s.blocks.end() || it->second.device < 0 ||
        bytes > it->first + it->second.bytes - start)
        return false;
    if (device)
        *device = it->second.device;
    return true;
}

bool sim_device_pointer(const void* ptr)
{
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = containing(s, reinterpret_cast<uintptr_t>(ptr));
    return it != s.blocks.end() && it->second.device >= 0;
}

size_t sim_device_used(int device)
{
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // at() throws std::out_of_range for a device outside the table rather than reading past it.
    return s.used.at(static_cast<size_t>(device));
}

bool sim_host_pinned(const void* ptr)
{
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = containing(s, reinterpret_cast<uintptr_t>(ptr));
    return it != s.blocks.end() && it->second.device < 0;
}
