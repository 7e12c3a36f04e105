#include "server_log.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::server {

namespace {

int gLogFd = -1;  // -1: standard error
std::string gLogPath;

// The journal sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it gave the service; only when
// standard error is still that stream do lines go to the journal.
bool stderrIsJournal() {
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        struct stat st {};
        if (!stream || fstat(STDERR_FILENO, &st) != 0)
            return false;
        unsigned long long device = 0, inode = 0;
        if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
            return false;
        return device == static_cast<unsigned long long>(st.st_dev) &&
               inode == static_cast<unsigned long long>(st.st_ino);
    }();
    return journal;
}

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::error:
        return "error";
    case LogLevel::warning:
        return "warning";
    case LogLevel::notice:
        return "notice";
    case LogLevel::info:
        break;
    }
    return "info";
}

void writeAll(int fd, const std::string& line) {
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // nowhere to report a failing log; the server goes on
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void logLine(LogLevel level, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 48);
    if (gLogFd < 0 && stderrIsJournal()) {
        line.push_back('<');
        line.push_back(static_cast<char>('0' + static_cast<int>(level)));
        line.push_back('>');
    } else {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        line.append(stamp);
        char fraction[24];
        std::snprintf(fraction, sizeof fraction, ".%03dZ %s: ", static_cast<int>(millis), levelName(level));
        line.append(fraction);
    }
    // One event, one line: a line feed inside the text would forge a second entry.
    for (const char c : text)
        line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    writeAll(gLogFd < 0 ? STDERR_FILENO : gLogFd, line);
}

bool openLogFile(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (gLogFd >= 0)
        close(gLogFd);
    gLogFd = fd;
    gLogPath = path;
    return true;
}

bool reopenLogFile(std::string& error) {
    if (gLogPath.empty())
        return true;
    return openLogFile(gLogPath, error);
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
