# Shared by the main build and the standalone fuzz build: the warnings every
# target links through `ovu_warnings`.
option(OVU_WERROR "Treat warnings as errors" OFF)

add_library(ovu_warnings INTERFACE)
target_compile_options(ovu_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(OVU_WERROR)
  target_compile_options(ovu_warnings INTERFACE -Werror)
endif()
