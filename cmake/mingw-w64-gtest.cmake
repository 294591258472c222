# Debian ships GoogleTest for the build machine only. For the mingw-w64 cross
# build, find_package(GTest) is answered by building it from Debian's
# googletest sources into the build tree.
set(OVU_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for the cross build")

macro(ovu_provide_gtest method package_name)
  if("${package_name}" STREQUAL "GTest")
    if(NOT TARGET gtest)
      set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
      set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
      add_subdirectory("${OVU_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
      foreach(lib gtest gtest_main gmock gmock_main)
        if(NOT TARGET GTest::${lib})
          add_library(GTest::${lib} ALIAS ${lib})
        endif()
      endforeach()
    endif()
    set(GTest_FOUND TRUE)
  endif()
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER ovu_provide_gtest SUPPORTED_METHODS FIND_PACKAGE)
