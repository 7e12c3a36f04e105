# The Windows build, cross-compiled with cmake/windows-mingw-toolchain.cmake: the native core, its
# tests and its capture benchmark. Every program links libgcc, libstdc++ and winpthread
# statically, so what it needs at run time is the system's DLLs and ostreldesk_core.dll beside it.
find_package(Threads REQUIRED)

# GCC assumes 32- and 64-byte stack alignment for spilled vector registers that Windows' x64 ABI
# does not give; the assembler turns the aligned moves it would fault on into unaligned ones.
add_compile_options(-Wa,-muse-unaligned-vector-move)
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
