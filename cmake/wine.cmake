# Windows programs under Wine, for the tests of a build tree.
#
# DATWATCH_WINE_ENV is a script that runs a command with the tree's Wine
# settings (cmake/wine-env.in); DATWATCH_WINE is the command list that runs a
# Windows program: `${DATWATCH_WINE} program.exe args...`. The prefix lives in
# the build tree and is made at configure time, so that the first tests do
# not race to make it.
#
# datwatch_wine_fixture() adds the tests that start one persistent wineserver
# before the tests (a cold server costs seconds per test) and stop it after;
# tests that run Wine name the fixture dw_wine in FIXTURES_REQUIRED.
find_program(DATWATCH_WINE_PROGRAM wine REQUIRED)
find_program(DATWATCH_WINESERVER wineserver REQUIRED)
set(DATWATCH_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(DATWATCH_WINE_ENV ${CMAKE_BINARY_DIR}/wine-env)
# The link that drive R: of the prefix names (datwatch_wine_fixture).
set(DATWATCH_WINE_NETWORK_DRIVE ${CMAKE_BINARY_DIR}/wine-network-drive)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-env.in ${DATWATCH_WINE_ENV} @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(DATWATCH_WINE ${DATWATCH_WINE_ENV} ${DATWATCH_WINE_PROGRAM})

if(NOT EXISTS ${DATWATCH_WINE_PREFIX}/system.reg)
  message(STATUS "Making the Wine prefix ${DATWATCH_WINE_PREFIX}")
  execute_process(COMMAND ${DATWATCH_WINE} cmd /c exit
                  OUTPUT_QUIET ERROR_QUIET TIMEOUT 300)
endif()

function(datwatch_wine_fixture)
  # A server that an earlier run left (test discovery) is not persistent and
  # cannot be made so: it is stopped first. The server and the services that
  # the first run starts outlive the test: they must not hold its output open.
  # Drive R: of the prefix is of the network type and names the link
  # wine-network-drive of the build tree, which the share tests point at a
  # file system standing for a share. Wine reads its drives when its
  # services start, so the server is stopped again after the setting.
  add_test(NAME wine.start
           COMMAND sh -c [=[
             "$1" wineserver -k </dev/null >/dev/null 2>&1
             ln -sfn "$3" "$2/dosdevices/r:" &&
             "$1" wine reg add 'HKLM\Software\Wine\Drives' /v r: /d network /f \
               </dev/null >/dev/null 2>&1 &&
             "$1" wineserver -k </dev/null >/dev/null 2>&1
             "$1" wineserver -p </dev/null >/dev/null 2>&1 &&
             "$1" wine cmd /c exit </dev/null >/dev/null 2>&1]=]
             sh ${DATWATCH_WINE_ENV} ${DATWATCH_WINE_PREFIX} ${DATWATCH_WINE_NETWORK_DRIVE})
  set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP dw_wine TIMEOUT 120 LABELS windows)
  add_test(NAME wine.stop COMMAND ${DATWATCH_WINE_ENV} wineserver -k)
  set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP dw_wine TIMEOUT 60 LABELS windows)
endfunction()
