#include "network/nonce_registry.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

namespace ostrel {

namespace {

constexpr std::uint64_t kGenerationBits = std::uint64_t(1) << NonceRegistry::kGenerationBitsLog2;
constexpr std::size_t kGenerationWords = std::size_t(kGenerationBits / 64);
constexpr std::size_t kKeptRegistries = 4;

std::uint64_t mix(std::uint64_t x) noexcept {
    // splitmix64's finaliser: every input bit reaches every output bit.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

struct RegistryEntry {
    AesKey key;
    NonceOwner owner;
    std::shared_ptr<NonceRegistry> registry;
};

} // namespace

std::shared_ptr<NonceRegistry> NonceRegistry::forKey(const AesKey &key, NonceOwner owner) {
    // Event thread only, like every user of a channel.
    static std::deque<RegistryEntry> entries; // most recently used first
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const RegistryEntry &entry) {
        return entry.owner == owner && entry.key == key;
    });
    std::shared_ptr<NonceRegistry> registry;
    if (found != entries.end()) {
        registry = found->registry;
        entries.erase(found);
    } else {
        registry = std::make_shared<NonceRegistry>();
    }
    entries.push_front(RegistryEntry{key, owner, registry});
    if (entries.size() > kKeptRegistries) entries.pop_back();
    return registry;
}

NonceRegistry::NonceRegistry() {
    // A per-registry salt keeps the bit positions unpredictable to anyone who picks nonces.
    std::array<unsigned char, 8> salt{};
    randomBytes(salt);
    std::memcpy(&m_salt, salt.data(), sizeof m_salt);
}

NonceRegistry::~NonceRegistry() = default;

NonceRegistry::Hashes NonceRegistry::hashes(QByteArrayView nonce) const noexcept {
    std::array<unsigned char, 16> bytes{};
    std::memcpy(bytes.data(), nonce.data(), size_t(std::min<qsizetype>(nonce.size(), qsizetype(bytes.size()))));
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, bytes.data(), 8);
    std::memcpy(&high, bytes.data() + 8, 8);
    const std::uint64_t first = mix(low ^ m_salt);
    const std::uint64_t step = mix(high ^ first ^ (m_salt << 1)) | 1;
    return Hashes{first, step};
}

bool NonceRegistry::test(const Generation &generation, Hashes h) noexcept {
    if (!generation.bits) return false;
    for (int i = 0; i < kProbes; ++i) {
        const std::uint64_t bit = (h.first + std::uint64_t(i) * h.step) & (kGenerationBits - 1);
        if (!(generation.bits[bit / 64] & (std::uint64_t(1) << (bit % 64)))) return false;
    }
    return true;
}

bool NonceRegistry::contains(QByteArrayView nonce) const {
    const Hashes h = hashes(nonce);
    return std::any_of(m_generations.begin(), m_generations.end(),
                       [&](const Generation &generation) { return test(generation, h); });
}

void NonceRegistry::remember(QByteArrayView nonce) {
    Generation *generation = &m_generations[size_t(m_current)];
    if (generation->count >= kGenerationCapacity) {
        // The oldest generation makes room: its nonces are forgotten.
        m_current = (m_current + 1) % kGenerations;
        generation = &m_generations[size_t(m_current)];
        generation->bits.reset();
        generation->count = 0;
    }
    if (!generation->bits) {
        // calloc hands out untouched zero pages: the filter costs memory only as bits are set.
        generation->bits.reset(static_cast<std::uint64_t *>(std::calloc(kGenerationWords, sizeof(std::uint64_t))));
        if (!generation->bits) throw std::bad_alloc();
    }
    const Hashes h = hashes(nonce);
    for (int i = 0; i < kProbes; ++i) {
        const std::uint64_t bit = (h.first + std::uint64_t(i) * h.step) & (kGenerationBits - 1);
        generation->bits[bit / 64] |= std::uint64_t(1) << (bit % 64);
    }
    ++generation->count;
    ++m_total;
}

bool NonceRegistry::admit(QByteArrayView nonce) {
    if (contains(nonce)) return false;
    remember(nonce);
    return true;
}

} // namespace ostrel
