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

set(CMAKE_FIND_ROOT_PATH /usr/${_od_host} ${OSTRELDESK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and benchmarks run under Wine, each in a private prefix on a private Xvfb display.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run)
