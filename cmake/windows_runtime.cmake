# What the Windows program needs beside it at run time, copied into bin/ with every build: Qt's
# DLLs and the plug-ins it loads (the windows platform, the Windows styles, Schannel TLS), and the
# C++ run time that Qt and the program share. The installer takes the same set.
set(OD_QT_PREFIX ${OSTRELDESK_WINDOWS_APP_DEPS})
set(OD_RUNTIME_FILES)
foreach(module Core Gui Widgets Network)
  list(APPEND OD_RUNTIME_FILES "${OD_QT_PREFIX}/bin/Qt6${module}.dll|.")
endforeach()
# The offscreen platform serves the tests that draw widgets without a desktop.
list(APPEND OD_RUNTIME_FILES
  "${OD_QT_PREFIX}/plugins/platforms/qwindows.dll|platforms"
  "${OD_QT_PREFIX}/plugins/platforms/qoffscreen.dll|platforms"
  "${OD_QT_PREFIX}/plugins/styles/qwindowsvistastyle.dll|styles"
  "${OD_QT_PREFIX}/plugins/tls/qschannelbackend.dll|tls")
foreach(library libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    # winpthread lives with the target's libraries rather than the compiler's.
    set(path /usr/x86_64-w64-mingw32/lib/${library})
  endif()
  list(APPEND OD_RUNTIME_FILES "${path}|.")
endforeach()

set(OD_RUNTIME_OUTPUTS)
foreach(entry IN LISTS OD_RUNTIME_FILES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 source)
  list(GET parts 1 folder)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "${source} is missing: run scripts/windows/build-deps app")
  endif()
  get_filename_component(name ${source} NAME)
  set(target_file ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${folder}/${name})
  add_custom_command(OUTPUT ${target_file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${folder}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${target_file}
    DEPENDS ${source} VERBATIM)
  list(APPEND OD_RUNTIME_OUTPUTS ${target_file})
endforeach()
add_custom_target(od_windows_runtime ALL DEPENDS ${OD_RUNTIME_OUTPUTS})
add_dependencies(ostreldesk od_windows_runtime)
