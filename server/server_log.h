#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

namespace ostrel::server {

// Syslog priorities, as the journal reads them.
enum class LogLevel { error = 3, warning = 4, notice = 5, info = 6 };

// One line per event on standard error (or the log file), with its level. When standard error is
// the journal, the line carries the journal's "<N>" priority prefix and no time (the journal keeps
// its own); elsewhere it starts with the UTC time and the level's name. Callers never pass secrets,
// tokens or passwords: IDs, short session references, addresses and reasons only.
void logLine(LogLevel level, std::string_view text);
inline void logLine(std::string_view text) { logLine(LogLevel::info, text); }

// From now on log lines are appended to `path` (created with mode 0640). False, with the reason
// in `error`, when it cannot be opened; the previous destination stays.
bool openLogFile(const std::string& path, std::string& error);
// Opens the log file's path again, for log rotation (SIGHUP). Without a log file it does nothing.
bool reopenLogFile(std::string& error);

// Keeps one address from filling the log: lines caused by it are let through at a rate with
// bursts, the rest only counted, and the count is reported with the next line let through or by
// drain(). Event thread only.
class LogThrottle {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Address = asio::ip::address;

    LogThrottle(double linesPerSecond, double burst);

    // True when a line about `address` may be written now; `suppressed` is then the number of
    // lines held back since the last one written (and is reset). False: the line is counted.
    bool admit(const Address& address, TimePoint now, size_t& suppressed);
    // Addresses with held-back lines that may write again, with their counts (reset); forgets
    // addresses that have nothing pending. Called now and then.
    std::vector<std::pair<Address, size_t>> drain(TimePoint now);

    size_t trackedAddresses() const { return _entries.size(); }

private:
    struct Entry {
        double tokens = 0;
        TimePoint refilledAt;
        size_t suppressed = 0;
    };
    void _refill(Entry& entry, TimePoint now) const;

    double _rate;
    double _burst;
    std::unordered_map<Address, Entry> _entries;
};

}  // namespace ostrel::server
