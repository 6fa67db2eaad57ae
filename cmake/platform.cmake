# Which sources each platform compiles: platform/windows/ and *_windows.cpp only on Windows, platform/linux/
# and *_linux.cpp everywhere else. Every target's Windows list is also collected, so that
# scripts/check-windows compiles exactly what a Windows build would, new files included.
function(sendwick_platform_sources out)
  # Decided on the path inside the project, so that the folder the project sits in does not count.
  set(windows)
  set(others)
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(NOT relative MATCHES "(^|/)platform/linux/|_linux\\.(cpp|h)$")
      list(APPEND windows ${source})
    endif()
    if(NOT relative MATCHES "(^|/)windows/|_windows\\.(cpp|h)$")
      list(APPEND others ${source})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY SENDWICK_WINDOWS_SOURCES ${windows})
  if(WIN32)
    set(${out} ${windows} PARENT_SCOPE)
  else()
    set(${out} ${others} PARENT_SCOPE)
  endif()
endfunction()

# Include folders and definitions that a Windows build passes to those sources, collected the same way.
function(sendwick_windows_compile_flags)
  cmake_parse_arguments(arg "" "" "INCLUDES;DEFINES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY SENDWICK_WINDOWS_INCLUDES ${arg_INCLUDES})
  set_property(GLOBAL APPEND PROPERTY SENDWICK_WINDOWS_DEFINES ${arg_DEFINES})
endfunction()

# Written at the end of the configuration: one entry a line, read by scripts/check-windows.
function(sendwick_write_windows_lists)
  foreach(kind SOURCES INCLUDES DEFINES)
    get_property(entries GLOBAL PROPERTY SENDWICK_WINDOWS_${kind})
    if(kind STREQUAL "SOURCES")
      list(FILTER entries INCLUDE REGEX "\\.cpp$")
    endif()
    list(REMOVE_DUPLICATES entries)
    list(JOIN entries "\n" text)
    string(TOLOWER ${kind} name)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/windows/${name}.txt CONTENT "${text}\n" @ONLY)
  endforeach()
endfunction()
