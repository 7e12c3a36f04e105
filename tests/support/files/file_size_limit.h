#pragma once
// A disk that fills up, for one process: while an object lives, no file of this process may grow
// past `bytes` (a write that would fails, as on a full disk, with EFBIG instead of ENOSPC), and
// SIGXFSZ, which would otherwise end the process at that write, is ignored. Linux only.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace ostrel::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_before);
        m_oldSignal = signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_before;
        limited.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_before);
        signal(SIGXFSZ, m_oldSignal);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool active() const { return m_active; }

private:
    rlimit m_before{};
    sighandler_t m_oldSignal = SIG_DFL;
    bool m_active = false;
};

} // namespace ostrel::test
