# The Windows build, cross-compiled with cmake/windows-mingw-toolchain.cmake: the native core, its
# tests and its capture benchmark; and, when the program's libraries have been built
# (scripts/windows/build-deps app), the program itself with the tests that run under Wine.
find_package(Threads REQUIRED)

# GCC assumes 32- and 64-byte stack alignment for spilled vector registers that Windows' x64 ABI
# does not give; the assembler turns the aligned moves it would fault on into unaligned ones.
add_compile_options(-Wa,-muse-unaligned-vector-move)

# The native core and its tests link libgcc, libstdc++ and winpthread statically, so what they
# need at run time is the system's DLLs and ostreldesk_core.dll beside them.
add_link_options(-static)
add_subdirectory(native)
if(OSTRELDESK_BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
  # GoogleTest from Debian's source package, built with the cross tool chain.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_subdirectory(tests/native/contract)
  add_subdirectory(tests/native/windows)
endif()
if(OSTRELDESK_BUILD_BENCH)
  add_subdirectory(bench/native)
endif()

set(OD_WINDOWS_PROGRAM OFF)
if(OSTRELDESK_WINDOWS_APP_DEPS AND EXISTS ${OSTRELDESK_WINDOWS_APP_DEPS}/.complete)
  set(OD_WINDOWS_PROGRAM ON)
endif()
if(NOT OD_WINDOWS_PROGRAM)
  message(STATUS "Windows program: not built (no prefix from scripts/windows/build-deps app); "
                 "the native core only")
  return()
endif()
message(STATUS "Windows program: built against ${OSTRELDESK_WINDOWS_APP_DEPS}")

# The program links Qt's DLLs, which use the shared C++ run time: so does the program, or two
# copies of libstdc++ would meet across the DLL boundary.
set_property(DIRECTORY PROPERTY LINK_OPTIONS "")

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto draws on these system libraries (sockets, the certificate store, the random
# source); CMake's package names only some of them.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network)
# QCoro 0.8 as Debian ships it (qcoro-qt6-dev), used as headers alone: the program awaits tasks
# and signals, which are templates, and its own waits (base/async.h) stand in for the library's
# compiled awaiters. Debian's source package of QCoro is not on the mirrors this is built from.
set(OD_QCORO_INCLUDE /usr/include/qcoro6)
if(NOT EXISTS ${OD_QCORO_INCLUDE}/qcoro/qcorotask.h)
  message(FATAL_ERROR "${OD_QCORO_INCLUDE} is missing: install qcoro-qt6-dev (scripts/install-deps)")
endif()
foreach(component Core Network)
  add_library(QCoro6::${component} INTERFACE IMPORTED)
  set_target_properties(QCoro6::${component} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OD_QCORO_INCLUDE};${OD_QCORO_INCLUDE}/qcoro;${OD_QCORO_INCLUDE}/QCoro"
    INTERFACE_COMPILE_DEFINITIONS "QCOROCORE_STATIC_DEFINE;QCORONETWORK_STATIC_DEFINE")
endforeach()
set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -fcoroutines")
set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTORCC ON)
# libyuv comes with the native core's libraries.
set(OD_YUV_LIBRARY ${OSTRELDESK_WINDOWS_DEPS}/lib/libyuv.a)
set(OD_YUV_INCLUDE_DIR ${OSTRELDESK_WINDOWS_DEPS}/include)

add_subdirectory(src)
include(cmake/windows_runtime.cmake)

if(OSTRELDESK_BUILD_TESTS)
  add_subdirectory(tests/windows)
endif()
