# GoogleTest for the Windows build, made from the sources of Debian's
# googletest package with the same toolchain, and Wine to run the tests:
# ctest and test discovery run every .exe through DATWATCH_WINE, and every
# test needs the fixture that keeps one wineserver running (cmake/wine.cmake).
# Included from tests/CMakeLists.txt; DW_TEST_PROPERTIES are the properties
# (name value ...) of every test that discovery adds.
include(${CMAKE_SOURCE_DIR}/cmake/wine.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DATWATCH_WINE})

set(DATWATCH_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${DATWATCH_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

datwatch_wine_fixture()
set(DW_TEST_PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED dw_wine)
