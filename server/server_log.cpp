#include "server_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace ostrel::server {

void logLine(std::string_view text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string line;
    line.reserve(text.size() + 32);
    line.append(stamp);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ ", static_cast<int>(millis));
    line.append(fraction);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace ostrel::server

namespace ostrel::server {

LogThrottle::LogThrottle(double linesPerSecond, double burst) : _rate(linesPerSecond), _burst(std::max(1.0, burst)) {}

void LogThrottle::_refill(Entry& entry, TimePoint now) const {
    const double elapsed = std::chrono::duration<double>(now - entry.refilledAt).count();
    entry.tokens = std::min(_burst, entry.tokens + std::max(0.0, elapsed) * _rate);
    entry.refilledAt = now;
}

bool LogThrottle::admit(const Address& address, TimePoint now, size_t& suppressed) {
    auto [it, inserted] = _entries.try_emplace(address);
    Entry& entry = it->second;
    if (inserted) {
        entry.tokens = _burst;
        entry.refilledAt = now;
    } else {
        _refill(entry, now);
    }
    if (entry.tokens < 1) {
        ++entry.suppressed;
        return false;
    }
    entry.tokens -= 1;
    suppressed = entry.suppressed;
    entry.suppressed = 0;
    return true;
}

std::vector<std::pair<LogThrottle::Address, size_t>> LogThrottle::drain(TimePoint now) {
    std::vector<std::pair<Address, size_t>> out;
    for (auto it = _entries.begin(); it != _entries.end();) {
        Entry& entry = it->second;
        _refill(entry, now);
        if (entry.suppressed > 0 && entry.tokens >= 1) {
            entry.tokens -= 1;
            out.emplace_back(it->first, entry.suppressed);
            entry.suppressed = 0;
        }
        // A full bucket with nothing held back is the same as no entry at all.
        if (entry.suppressed == 0 && entry.tokens >= _burst)
            it = _entries.erase(it);
        else
            ++it;
    }
    return out;
}

}  // namespace ostrel::server
