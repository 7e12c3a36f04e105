#include "buffer_pool.h"

#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace ostrel::native {
namespace {

// Every buffer is preceded by this header so that a release needs nothing but the data pointer.
// 64 bytes keep the data cache-line (and SIMD) aligned.
struct alignas(64) Header {
    std::uint64_t magic;
    std::size_t capacity;
};
static_assert(sizeof(Header) == 64);

constexpr std::uint64_t kMagicLive = 0x4f5354524c425546ull;  // live buffer
constexpr std::uint64_t kMagicFreed = 0x4f5354524c465245ull; // released: catches a double free

// A handful of buffers is enough for capture (one in flight per thread) and decoding; the byte cap
// keeps a resolution change from pinning old sizes forever.
constexpr std::size_t kMaxPooledBuffers = 8;
constexpr std::size_t kMaxPooledBytes = 160u * 1024 * 1024;

struct Pool {
    std::mutex mutex;
    std::vector<Header *> free; // most recently released last
    std::size_t freeBytes = 0;
    std::uint64_t allocations = 0;
};

Pool &pool()
{
    static Pool *instance = new Pool; // never destroyed: buffers may be released during exit
    return *instance;
}

// Pooled capacities are rounded up so that frames whose size wobbles a little (access units,
// scaled captures) still find a fitting buffer.
std::size_t roundCapacity(std::size_t size)
{
    constexpr std::size_t granule = 64 * 1024;
    return (size + granule - 1) / granule * granule;
}

Header *allocateHeader(std::size_t capacity)
{
    void *raw = alignedAllocate(alignof(Header), sizeof(Header) + capacity);
    if (!raw)
        return nullptr;
    auto *header = static_cast<Header *>(raw);
    header->capacity = capacity;
    return header;
}

} // namespace

std::uint8_t *takeBuffer(std::size_t size)
{
    Header *header = nullptr;
    if (size >= kPoolThreshold) {
        Pool &p = pool();
        std::lock_guard lock(p.mutex);
        // Newest fitting buffer first: its pages are most likely still hot. A buffer more than
        // twice the request would waste memory and is left for a caller of its own size.
        for (auto it = p.free.rbegin(); it != p.free.rend(); ++it) {
            if ((*it)->capacity >= size && (*it)->capacity / 2 <= size) {
                header = *it;
                p.freeBytes -= header->capacity;
                p.free.erase(std::next(it).base());
                break;
            }
        }
        if (!header) {
            header = allocateHeader(roundCapacity(size));
            if (header)
                ++p.allocations;
        }
    } else {
        header = allocateHeader(size);
    }
    if (!header)
        return nullptr;
    header->magic = kMagicLive;
    return reinterpret_cast<std::uint8_t *>(header + 1);
}

void releaseBuffer(std::uint8_t *data)
{
    if (!data)
        return;
    Header *header = reinterpret_cast<Header *>(data) - 1;
    if (header->magic != kMagicLive)
        return; // not ours, or already released: leaking beats corrupting the heap
    header->magic = kMagicFreed;
    if (header->capacity < kPoolThreshold) {
        wipe(data, header->capacity);
        alignedFree(header);
        return;
    }
    Pool &p = pool();
    std::vector<Header *> evicted;
    {
        std::lock_guard lock(p.mutex);
        p.free.push_back(header);
        p.freeBytes += header->capacity;
        while (p.free.size() > kMaxPooledBuffers || p.freeBytes > kMaxPooledBytes) {
            Header *oldest = p.free.front();
            p.free.erase(p.free.begin());
            p.freeBytes -= oldest->capacity;
            evicted.push_back(oldest);
        }
    }
    for (Header *h : evicted)
        alignedFree(h);
}

void trimBufferPool()
{
    Pool &p = pool();
    std::vector<Header *> all;
    {
        std::lock_guard lock(p.mutex);
        all.swap(p.free);
        p.freeBytes = 0;
    }
    for (Header *h : all)
        alignedFree(h);
}

std::uint64_t pooledBufferAllocations()
{
    Pool &p = pool();
    std::lock_guard lock(p.mutex);
    return p.allocations;
}

} // namespace ostrel::native
