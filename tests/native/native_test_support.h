// Helpers shared by the native core tests.
#pragma once

#include "core/native_desktop_core.h"

#include <QCoreApplication>
#include <QDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

namespace ostrel::test {

// The real core, beside the test executable as it is beside the product's.
inline std::unique_ptr<NativeDesktopCore> loadCore()
{
    auto core = NativeDesktopCore::tryLoad();
    if (!core)
        ADD_FAILURE() << "the native core did not load from "
                      << QCoreApplication::applicationDirPath().toStdString();
    return core;
}

// Runs `body` on a new thread with DISPLAY set to `display` (unset when empty). The core keeps one
// X connection per thread, opened from DISPLAY on first use, so a fresh thread is how a test talks
// to a display of its own. Exceptions and gtest failures surface in the calling test.
template <typename F>
void onThreadWithDisplay(const std::string &display, F &&body)
{
    const char *previous = std::getenv("DISPLAY");
    const std::string saved = previous ? previous : "";
    if (display.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", display.c_str(), 1);
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
    });
    worker.join();
    if (previous)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
    if (error)
        std::rethrow_exception(error);
}

} // namespace ostrel::test
