#include "parallel_rows.h"

#include <algorithm>
#include <system_error>

namespace ostrel::native {
namespace {

// Eight bands a job: fine enough that a helper which wakes a band late still does a fair share,
// coarse enough that each band is many rows of work against one atomic claim.
constexpr int kBandsPerJob = 8;
constexpr int kMinBandRows = 16;

} // namespace

ParallelRows::ParallelRows()
{
    try {
        m_helper = std::thread([this] { helperLoop(); });
    } catch (const std::system_error &) {
        // No thread to be had: every job runs on the caller, just as correctly.
    }
}

ParallelRows::~ParallelRows()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_helper.joinable())
        m_helper.join();
}

void ParallelRows::runBands(int rows, int align, void *band, Call call)
{
    if (rows <= 0)
        return;
    align = std::max(align, 1);
    int bandRows = std::max(kMinBandRows, (rows + kBandsPerJob - 1) / kBandsPerJob);
    bandRows = (bandRows + align - 1) / align * align;
    const int bands = (rows + bandRows - 1) / bandRows;
    if (bands == 1 || !parallel()) {
        call(band, 0, rows);
        return;
    }

    std::uint32_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        generation = ++m_generation;
        m_rows = rows;
        m_bandRows = bandRows;
        m_bands = bands;
        m_band = band;
        m_call = call;
        m_done.store(0, std::memory_order_relaxed);
        m_claims.store(std::uint64_t(generation) << 32, std::memory_order_release);
    }
    m_wake.notify_one();

    for (int index = 0; claim(generation, bands, index);) {
        runBand(index);
        m_done.fetch_add(1, std::memory_order_acq_rel);
    }
    // Only bands the helper has claimed are left; wait for them (the helper notifies under the
    // mutex after its last one, so the check below cannot miss it).
    if (m_done.load(std::memory_order_acquire) != bands) {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [&] { return m_done.load(std::memory_order_acquire) == bands; });
    }
}

bool ParallelRows::claim(std::uint32_t generation, int bands, int &index)
{
    std::uint64_t claims = m_claims.load(std::memory_order_acquire);
    for (;;) {
        if (std::uint32_t(claims >> 32) != generation || int(claims & 0xffffffffu) >= bands)
            return false;
        if (m_claims.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel)) {
            index = int(claims & 0xffffffffu);
            return true;
        }
    }
}

void ParallelRows::runBand(int index)
{
    // The job's fields are stable while any of its bands is unfinished: the caller changes them
    // only in its next run(), after this job's last band is done.
    const int first = index * m_bandRows;
    m_call(m_band, first, std::min(m_rows, first + m_bandRows));
}

void ParallelRows::helperLoop()
{
    std::uint32_t seen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
        if (m_stop)
            return;
        seen = m_generation;
        const int bands = m_bands;
        lock.unlock();
        bool worked = false;
        for (int index = 0; claim(seen, bands, index);) {
            runBand(index);
            m_done.fetch_add(1, std::memory_order_acq_rel);
            worked = true;
        }
        lock.lock();
        if (worked)
            m_finished.notify_one();
    }
}

} // namespace ostrel::native
