# Shared by the main build and the standalone fuzz build: ccache when present,
# and the warnings every target links through `ovu_warnings`.
option(OVU_WERROR "Treat warnings as errors" OFF)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_library(ovu_warnings INTERFACE)
target_compile_options(ovu_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(OVU_WERROR)
  target_compile_options(ovu_warnings INTERFACE -Werror)
endif()
