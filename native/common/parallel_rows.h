// Runs one job over bands of a picture's rows on the calling thread and one helper thread, so that
// a picture conversion takes about half the time without handing anything back later: run()
// returns only when every row is done.
//
// The helper sleeps between jobs. A job is cut into several bands that either thread claims in
// turn, so a helper that wakes late (the machine is busy) still takes a share, and a helper that
// does not wake at all only makes the caller do every band itself: the caller never waits for the
// helper to start, only for a band it has already begun.
//
// run() is called by one thread at a time (the owner of the decoder it belongs to).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>

namespace ostrel::native {

class ParallelRows {
public:
    // Starts the helper; when no thread can be started, run() does all the work on the caller.
    ParallelRows();
    ~ParallelRows();
    ParallelRows(const ParallelRows &) = delete;
    ParallelRows &operator=(const ParallelRows &) = delete;

    // Calls band(first, end) for bands that together cover the rows [0, rows) once each; every
    // band but the last starts and ends on a multiple of `align` (2 for 4:2:0 pictures, whose
    // chroma rows serve two rows each). Returns when all bands have run. Bands run at the same
    // time on two threads, so `band` must only write the rows it is given, and must not throw.
    template <typename Band>
    void run(int rows, int align, Band &&band)
    {
        runBands(rows, align, &band, [](void *b, int first, int end) {
            (*static_cast<std::remove_reference_t<Band> *>(b))(first, end);
        });
    }

    // Whether a helper thread runs (false only when it could not be started).
    bool parallel() const { return m_helper.joinable(); }

private:
    using Call = void (*)(void *band, int first, int end);

    void runBands(int rows, int align, void *band, Call call);
    void helperLoop();
    // Takes the next unclaimed band of job `generation`; false when none is left or the job is over.
    bool claim(std::uint32_t generation, int bands, int &index);
    void runBand(int index);

    std::mutex m_mutex;
    std::condition_variable m_wake;     // the helper waits for a new job
    std::condition_variable m_finished; // the caller waits for bands the helper has begun
    bool m_stop = false;
    // The job, written by the caller under m_mutex before it is published by m_generation.
    std::uint32_t m_generation = 0;
    int m_rows = 0, m_bandRows = 0, m_bands = 0;
    void *m_band = nullptr;
    Call m_call = nullptr;
    // High 32 bits: the job's generation; low 32 bits: the next band to claim. A claim for an
    // older job fails, so a late helper never runs a band of a job it did not read.
    std::atomic<std::uint64_t> m_claims{0};
    std::atomic<int> m_done{0}; // bands of the current job that have finished
    std::thread m_helper;
};

} // namespace ostrel::native
