# The Windows build (included from the top level when WIN32): datwatch.exe,
# the benchmark tool, the tests, and the ZIP package:
#
#   cd build-win && cpack -G ZIP     # datwatch-1.0.0-win64.zip
#
# The package holds datwatch.exe, README.txt (the README) and datwatch.txt
# (the manual page as plain text), with Windows line ends.
add_executable(datwatch platform/windows/main.cc)
target_link_libraries(datwatch PRIVATE dw_app dw_platform_windows)

if(DATWATCH_BENCH)
  add_executable(dw_console_calls bench/console_calls.cc)
  target_link_libraries(dw_console_calls PRIVATE dw_app dw_platform_windows)
endif()

# The texts of the package, made on the build host.
find_program(DATWATCH_GROFF groff REQUIRED)  # for package-texts.sh
set(DATWATCH_README_TXT ${CMAKE_BINARY_DIR}/package/README.txt)
set(DATWATCH_MANUAL_TXT ${CMAKE_BINARY_DIR}/package/datwatch.txt)
add_custom_command(
  OUTPUT ${DATWATCH_README_TXT} ${DATWATCH_MANUAL_TXT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/package-texts.sh
          ${CMAKE_SOURCE_DIR}/README.md ${DATWATCH_README_TXT}
          ${CMAKE_SOURCE_DIR}/doc/datwatch.1 ${DATWATCH_MANUAL_TXT}
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/datwatch.1
          ${CMAKE_SOURCE_DIR}/cmake/package-texts.sh
  COMMENT "Package texts: README.txt and the manual as plain text"
  VERBATIM)
add_custom_target(datwatch_texts ALL DEPENDS ${DATWATCH_README_TXT} ${DATWATCH_MANUAL_TXT})

install(TARGETS datwatch RUNTIME DESTINATION .)
install(FILES ${DATWATCH_README_TXT} ${DATWATCH_MANUAL_TXT} DESTINATION .)
set(CPACK_PACKAGE_NAME datwatch)
set(CPACK_PACKAGE_VENDOR "DatWatch developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME datwatch-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(DATWATCH_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
