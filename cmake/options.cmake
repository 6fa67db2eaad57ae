# Shared compile options for every target of the project.
add_library(sendwick_options INTERFACE)
target_compile_options(sendwick_options INTERFACE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(SENDWICK_WERROR)
  target_compile_options(sendwick_options INTERFACE -Werror)
endif()
set(sendwick_definitions
  QT_NO_URL_CAST_FROM_STRING
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_FOREACH
  QT_DISABLE_DEPRECATED_UP_TO=0x060400
  SENDWICK_VERSION="${PROJECT_VERSION}"
  SENDWICK_BUILD_NUMBER="${SENDWICK_BUILD_NUMBER}"
  SENDWICK_DEFAULT_RELAY_URL="${SENDWICK_DEFAULT_RELAY_URL}"
  SENDWICK_SUPPORT_EMAIL="${SENDWICK_SUPPORT_EMAIL}")
target_compile_definitions(sendwick_options INTERFACE ${sendwick_definitions})
# Windows 10 is the oldest Windows the program runs on; the wide-character Win32 functions throughout.
set(sendwick_windows_definitions _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE
  NOMINMAX)
if(WIN32)
  target_compile_definitions(sendwick_options INTERFACE ${sendwick_windows_definitions})
endif()
if(SENDWICK_SANITIZE)
  # A number from outside (JSON, a settings file) cast to an integer it does not fit is undefined; GCC's
  # "undefined" group leaves that check out (clang's, used by the fuzz build, has it).
  set(san -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow
      -fno-omit-frame-pointer)
  target_compile_options(sendwick_options INTERFACE ${san})
  target_link_options(sendwick_options INTERFACE ${san})
endif()
if(SENDWICK_FUZZ)
  # Coverage feedback and sanitizers in everything a harness reaches; the harness adds the fuzzer itself.
  # The function check is left out: clang 14 can't assemble its prologue data in split coroutines.
  set(fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  target_compile_options(sendwick_options INTERFACE ${fuzz})
  target_link_options(sendwick_options INTERFACE -fsanitize=address,undefined)
endif()
