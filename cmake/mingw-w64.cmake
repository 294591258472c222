# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), run
# under Wine. Two uses:
# - the Qt-free parts alone (-DOVU_WITH_QT=OFF), linked statically;
# - the whole program (scripts/build-windows.sh): OVU_WINDOWS_DEPS names the
#   folder that holds the unpacked Qt and libusb/libserialport prefixes, and
#   the program is linked against their DLLs and the mingw runtime DLLs,
#   which are shipped beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Try-compiles read this file again; they need the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVU_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(OVU_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH
    ${OVU_WINDOWS_DEPS}/qt6-base-6.4.2-x86_64-w64-mingw32
    ${OVU_WINDOWS_DEPS}/libusb-libserialport-x86_64-w64-mingw32)
  # Qt's own tools (moc, uic, rcc) are the build machine's.
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
else()
  # No mingw runtime DLLs to ship next to the tests, or to find under Wine.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# find_package(GTest) is answered with GoogleTest built from Debian's sources.
list(APPEND CMAKE_PROJECT_TOP_LEVEL_INCLUDES "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-gtest.cmake")
