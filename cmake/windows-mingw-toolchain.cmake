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

# Where scripts/windows/build-deps puts a group of libraries: the cache variable `variable` when
# given, else the environment variable of that name, else what the script says. A missing prefix
# of a required group stops the configuration; an optional one is left empty.
# Toolchain files are read again for try_compile projects: the prefix is passed on to them.
macro(_od_windows_prefix variable group required description)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${variable})
  if(NOT ${variable} AND DEFINED ENV{${variable}})
    set(${variable} "$ENV{${variable}}")
  endif()
  if(NOT ${variable})
    execute_process(
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/build-deps ${group} --print-prefix
      OUTPUT_VARIABLE ${variable} OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _od_result)
    if(NOT _od_result EQUAL 0)
      if(${required})
        message(FATAL_ERROR "cannot tell where the Windows libraries are: run scripts/windows/build")
      endif()
      set(${variable} "")
    endif()
  endif()
  set(${variable} "${${variable}}" CACHE PATH "${description}")
endmacro()

_od_windows_prefix(OSTRELDESK_WINDOWS_DEPS core TRUE
  "Prefix of the native core's cross-built libraries (scripts/windows/build-deps core)")
# The program's own libraries (Qt, OpenSSL, ISA-L): built when the program is built for Windows.
# The native core alone needs only the first prefix.
_od_windows_prefix(OSTRELDESK_WINDOWS_APP_DEPS app FALSE
  "Prefix of the cross-built Qt, OpenSSL and ISA-L (scripts/windows/build-deps app)")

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
