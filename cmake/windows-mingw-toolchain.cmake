# Cross-compiling for 64-bit Windows with Debian's mingw-w64 tool chain, POSIX thread model (so
# std::thread and std::mutex work). Programs built with it run under Wine.
#
# OSTRELDESK_WINDOWS_DEPS names the prefix that scripts/windows/build-deps fills; when it is not
# given, the script is asked where that prefix is.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_od_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_od_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_od_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_od_host}-windres)

# Toolchain files are read again for try_compile projects: pass the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTRELDESK_WINDOWS_DEPS)
if(NOT OSTRELDESK_WINDOWS_DEPS AND DEFINED ENV{OSTRELDESK_WINDOWS_DEPS})
  set(OSTRELDESK_WINDOWS_DEPS "$ENV{OSTRELDESK_WINDOWS_DEPS}")
endif()
if(NOT OSTRELDESK_WINDOWS_DEPS)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/build-deps --print-prefix
    OUTPUT_VARIABLE OSTRELDESK_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _od_result)
  if(NOT _od_result EQUAL 0)
    message(FATAL_ERROR "cannot tell where the Windows libraries are: run scripts/windows/build")
  endif()
endif()
set(OSTRELDESK_WINDOWS_DEPS "${OSTRELDESK_WINDOWS_DEPS}" CACHE PATH
  "Prefix of the cross-built Windows libraries (scripts/windows/build-deps)")

# The program's own libraries (Qt, QCoro, OpenSSL, ISA-L): a second prefix, built when the program
# is built for Windows. The native core alone needs only the first.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTRELDESK_WINDOWS_APP_DEPS)
if(NOT OSTRELDESK_WINDOWS_APP_DEPS AND DEFINED ENV{OSTRELDESK_WINDOWS_APP_DEPS})
  set(OSTRELDESK_WINDOWS_APP_DEPS "$ENV{OSTRELDESK_WINDOWS_APP_DEPS}")
endif()
if(NOT OSTRELDESK_WINDOWS_APP_DEPS)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/build-deps app --print-prefix
    OUTPUT_VARIABLE OSTRELDESK_WINDOWS_APP_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _od_result)
  if(NOT _od_result EQUAL 0)
    set(OSTRELDESK_WINDOWS_APP_DEPS "")
  endif()
endif()
set(OSTRELDESK_WINDOWS_APP_DEPS "${OSTRELDESK_WINDOWS_APP_DEPS}" CACHE PATH
  "Prefix of the cross-built Qt, QCoro, OpenSSL and ISA-L (scripts/windows/build-deps app)")

set(CMAKE_FIND_ROOT_PATH /usr/${_od_host} ${OSTRELDESK_WINDOWS_DEPS} ${OSTRELDESK_WINDOWS_APP_DEPS})
# Qt's tools (moc, rcc, uic) are Debian's own of the same version, run on this machine.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and benchmarks run under Wine, each in a private prefix on a private Xvfb display.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run)
