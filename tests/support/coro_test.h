#pragma once
// Running coroutines to completion from a test body, with a safety limit so that a hang fails
// the test instead of stalling the whole suite.

#include <QCoroTask>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace ostrel::test {

// Runs the event loop until `task` completes and returns its value, rethrowing its exception.
// Throws std::runtime_error when `limit` passes first (the task is abandoned).
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                value.emplace(0);
            } else {
                value.emplace(co_await std::move(task));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done) {
        QTimer::singleShot(limit, &loop, [&] { loop.quit(); });
        loop.exec();
    }
    if (!done) throw std::runtime_error("coroutine did not finish within the test's limit");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Spins the event loop for a while (lets sockets and timers make progress).
void spinFor(std::chrono::milliseconds duration);

// Spins until `predicate` holds or `limit` passes; returns the predicate's final value.
template <typename Predicate>
bool spinUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(limit);
    while (!predicate()) {
        if (deadline.hasExpired()) return predicate();
        spinFor(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace ostrel::test
