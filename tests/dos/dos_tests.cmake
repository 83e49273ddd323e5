# The DOS program end to end in DOSBox (label dos), from a POSIX host with
# the DOS build's directory named (DATWATCH_DOS_DIR): DATWATCH.COM and the
# two DOS-side tools of the tests, SCRSAVE.COM and KEYFEED.COM.
find_program(DW_DOSBOX dosbox REQUIRED)
add_executable(dos_test dos/dos_test.cc dos/dosbox_run.cc)
target_link_libraries(dos_test PRIVATE dw_e2e_harness GTest::gtest GTest::gtest_main)
target_compile_definitions(dos_test PRIVATE DATWATCH_DOS_DIR="${DATWATCH_DOS_DIR}"
  DATWATCH_DOS_ZIP="${DATWATCH_DOS_DIR}/datwatch-${PROJECT_VERSION}-dos.zip")
gtest_discover_tests(dos_test TEST_PREFIX dos. DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS dos TIMEOUT 120)
