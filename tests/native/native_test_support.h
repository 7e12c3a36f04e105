// Helpers shared by the native core tests.
#pragma once

#include "x_display_fixtures.h"
#include "base/errors.h"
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

// The failure message of unprotecting `form`, or empty when it succeeded.
inline QString unprotectFailure(NativeDesktopCore &core, const QByteArray &form)
{
    try {
        core.unprotectSecret(form);
        return {};
    } catch (const OstrelError &error) {
        return error.message();
    }
}

} // namespace ostrel::test
