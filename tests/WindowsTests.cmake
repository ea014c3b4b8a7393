# The tests of the Windows build, cross-built and run under Wine (the
# emulator of the toolchain file, scripts/wine-run.sh).
#
# Built: the suites that need no OpenSSL (the oracles of the other tests
# are Linux-only) and no token of the test's own: platform, runtime, crypto,
# cache, device, core and skf files that use neither, plus the Windows-only
# tests under */win32/. The SKF export tests on support/SKFTokenTest.h get
# their tokens from the run's shared Linux-side vtoken-server over its
# remote face (support/RemoteTokenServer.h). Second processes are started with CreateProcess
# (support/win32/Child.cpp); settings are registry keys of the test's own.

# GoogleTest from the sources that Debian's googletest package installs.
set(QV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${QV_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found at ${QV_GTEST_SOURCE} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${QV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

string(MD5 qv_run_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${qv_run_hash}" 0 8 QV_TEST_RUN_ID)

add_library(qv_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/TestMain.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/ChildRegistry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/Child.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/Rendezvous.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/TempSettings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/FailingRandom.cpp)
target_link_libraries(qv_testsupport PUBLIC qv_platform gtest gmock qv_options)
target_include_directories(qv_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

# Files that reach for what the Windows build has not: OpenSSL, the virtual
# token's card, a server of the test's own, fork and the Linux system
# interfaces. support/SKFTokenTest.h (and skf/SKFCipherTest.h on it) has a
# Windows side of its own.
set(qv_linux_only_pattern
  "#include [<\"](openssl/|vtoken/|sys/|unistd\\.h|dlfcn\\.h|linux/)|(BnOracle|CipherOracle|HashTestUtil|RsaOracle|SymmTestUtil|DeviceKeyKit|DeviceTestKit|SKeyTestDevice|CardOracle|RequirePcscd|RsaKeyKit|SKFLoadCalls|VTokenServer|CardKeyKit|CardTestKit|TokenScript|CoreTestUtil|TokenTestFixture|ObjectTestFixture|KeyTestFixture|[A-Za-z]*Kit|[A-Za-z]*Oracle)\\.h|fork\\(|[^a-z_]kill\\(|pause\\(\\)|setenv\\(")

# Test helpers that build for Windows although their names fall under the
# rule above; each must pass the rule itself, and only its own include line
# is let through, so the rest of a file that uses it is still checked.
set(qv_portable_helpers cache/CacheTestKit.h device/FileInAppTestKit.h)
foreach(helper IN LISTS qv_portable_helpers)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${helper} text)
  if(text MATCHES "${qv_linux_only_pattern}")
    message(FATAL_ERROR "${helper} is listed as portable but reaches for what the Windows build has not")
  endif()
endforeach()

# The *_test.cpp files under tests/DIR that the Windows build keeps, into OUT.
function(qv_windows_kept out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  set(kept "")
  foreach(src IN LISTS srcs)
    if(src MATCHES "_pcsc_test\\.cpp$" OR src MATCHES "/posix/" OR src MATCHES "_drive_test\\.cpp$")
      continue()
    endif()
    file(READ ${src} text)
    foreach(helper IN LISTS qv_portable_helpers)
      get_filename_component(helperName ${helper} NAME)
      string(REPLACE "#include \"${helperName}\"" "" text "${text}")
    endforeach()
    if(NOT text MATCHES "${qv_linux_only_pattern}")
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(qv_windows_tests sub lib)
  qv_windows_kept(kept ${sub})
  # The export tests on remote tokens are a binary of their own (below).
  list(FILTER kept EXCLUDE REGEX "/skf/exports/")
  if(NOT kept)
    return()
  endif()
  set(target test_${sub})
  add_executable(${target} ${kept})
  target_link_libraries(${target} PRIVATE ${lib} qv_testsupport)
  # Every test binary runs once under Wine; its tests are not listed one by
  # one, since each Wine start costs far more than a test.
  add_test(NAME windows/${sub} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(windows/${sub} PROPERTIES LABELS "windows;${sub}" TIMEOUT 300
    ENVIRONMENT QVK5730_TEST_RUN=${QV_TEST_RUN_ID})
endfunction()

qv_windows_tests(platform qv_platform)
qv_windows_tests(runtime  qv_runtime)
qv_windows_tests(crypto   qv_crypto)
qv_windows_tests(cache    qv_cache)
qv_windows_tests(device   qv_device)
qv_windows_tests(core     qv_core)
qv_windows_tests(skf      qv_skf)

# The tests' build of the DLL, qvk5730_gm_vtoken.dll: the same library and
# export table with one more object, which puts the Linux-side virtual tokens
# that two environment variables name in place of the HID tokens (see the
# client's walkthrough below). It is never installed.
qv_library_image(qvk5730_gm_vtoken ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/RemoteTokensFromEnvironment.cpp)
target_link_libraries(qvk5730_gm_vtoken PRIVATE qv_vtoken_remote)

# The tables of both DLLs: exactly the SKF names of the archive, declared in
# the public header, never the service functions; system DLLs only.
foreach(qv_dll IN ITEMS "DllTables;qvk5730_gm" "VTokenDllTables;qvk5730_gm_vtoken")
  list(GET qv_dll 0 qv_test)
  list(GET qv_dll 1 qv_lib)
  add_test(NAME windows/${qv_test} COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
    -DLIBRARY=$<TARGET_FILE:${qv_lib}> -DDEF=${QV_MODULE_DEFINITION}
    -DHEADER=${PROJECT_SOURCE_DIR}/include/skf.h -P ${CMAKE_CURRENT_SOURCE_DIR}/skf/CheckDllTables.cmake)
  set_tests_properties(windows/${qv_test} PROPERTIES LABELS "windows;skf")
endforeach()

# The Windows caller loads the DLL, resolves every name the public header
# declares, lists the tokens (none under Wine) and unloads it.
add_test(NAME windows/ClientLoadsTheDll COMMAND skf_windows_client $<TARGET_FILE:qvk5730_gm>)
set_tests_properties(windows/ClientLoadsTheDll PROPERTIES LABELS "windows;skf" TIMEOUT 120
  ENVIRONMENT "QVK5730_NAME_PREFIX=qvt-${QV_TEST_RUN_ID}-client-")

# The placeholder-file transport and the SKF export tests against the Linux
# side's virtual token: vtoken-server (of the Linux build, which make test
# builds first) serves its drive face, which the Wine prefix maps as the
# removable drive V:, and its remote face (127.0.0.1, the port in
# ROOT/remote-port), where the export tests plug tokens of their own.
set(QV_VTOKEN_SERVER_DIR ${PROJECT_SOURCE_DIR}/build/release/tools/vtoken/server CACHE PATH
  "Where the Linux build's vtoken-server and vtoken-ctl are")
set(QV_SD_DRIVE_ROOT /tmp/qvt-drive-${QV_TEST_RUN_ID})
add_test(NAME windows/VTokenDriveStart COMMAND ${PROJECT_SOURCE_DIR}/scripts/vtoken-drive.sh --start
  ${QV_SD_DRIVE_ROOT} ${QV_VTOKEN_SERVER_DIR}/vtoken-server --tokens 0 --drive --remote 0)
set_tests_properties(windows/VTokenDriveStart PROPERTIES FIXTURES_SETUP qv_sd_drive LABELS windows TIMEOUT 60)
add_test(NAME windows/VTokenDriveStop COMMAND ${PROJECT_SOURCE_DIR}/scripts/vtoken-drive.sh --stop
  ${QV_SD_DRIVE_ROOT} ${QV_VTOKEN_SERVER_DIR}/vtoken-ctl)
set_tests_properties(windows/VTokenDriveStop PROPERTIES FIXTURES_CLEANUP qv_sd_drive LABELS windows TIMEOUT 60)
add_executable(test_device_drive ${CMAKE_CURRENT_SOURCE_DIR}/device/win32/DevSD_drive_test.cpp)
target_link_libraries(test_device_drive PRIVATE qv_device qv_testsupport)
add_test(NAME windows/device_drive COMMAND test_device_drive --gtest_brief=1)
set_tests_properties(windows/device_drive PROPERTIES LABELS "windows;device" TIMEOUT 300
  ENVIRONMENT "QVK5730_TEST_RUN=${QV_TEST_RUN_ID};QVK5730_NAME_PREFIX=qvt-${QV_TEST_RUN_ID}-sd-;QV_TEST_SD_DRIVE=V")
qv_windows_kept(qv_skf_export_srcs skf/exports)
if(qv_skf_export_srcs)
  add_executable(test_skf_exports ${qv_skf_export_srcs})
  target_link_libraries(test_skf_exports PRIVATE qv_skf qv_vtoken_remote qv_testsupport)
  add_test(NAME windows/skf_exports COMMAND test_skf_exports --gtest_brief=1)
  set_tests_properties(windows/skf_exports PROPERTIES LABELS "windows;skf" TIMEOUT 300
    ENVIRONMENT "QVK5730_TEST_RUN=${QV_TEST_RUN_ID};QV_TEST_REMOTE_PORT_FILE=Z:${QV_SD_DRIVE_ROOT}/remote-port")
endif()

# The Windows client's walkthrough against two blank tokens of a Linux-side
# vtoken-server of its own, reached over the server's remote face through
# qvk5730_gm_vtoken.dll. The walkthrough formats both tokens, takes the
# second one from the list (no device event reaches the DLL from a remote
# token) and imports a certificate made for the run.
set(QV_WALK_ROOT /tmp/qvt-walk-${QV_TEST_RUN_ID})
add_test(NAME windows/WalkthroughTokensStart COMMAND ${PROJECT_SOURCE_DIR}/scripts/vtoken-drive.sh --start
  ${QV_WALK_ROOT} ${QV_VTOKEN_SERVER_DIR}/vtoken-server --tokens 2 --blank --remote 0)
set_tests_properties(windows/WalkthroughTokensStart PROPERTIES FIXTURES_SETUP qv_walk_tokens LABELS windows TIMEOUT 60)
add_test(NAME windows/WalkthroughTokensStop COMMAND ${PROJECT_SOURCE_DIR}/scripts/vtoken-drive.sh --stop
  ${QV_WALK_ROOT} ${QV_VTOKEN_SERVER_DIR}/vtoken-ctl)
set_tests_properties(windows/WalkthroughTokensStop PROPERTIES FIXTURES_CLEANUP qv_walk_tokens LABELS windows TIMEOUT 60)
add_test(NAME windows/WalkthroughCertificate COMMAND openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
  -nodes -days 1 -subj "/CN=QVK5730 walkthrough" -keyout ${QV_WALK_ROOT}/cert.key -outform DER
  -out ${QV_WALK_ROOT}/cert.der)
set_tests_properties(windows/WalkthroughCertificate PROPERTIES FIXTURES_SETUP qv_walk_cert
  FIXTURES_REQUIRED qv_walk_tokens LABELS windows TIMEOUT 60)
add_test(NAME windows/ClientWalkthrough COMMAND skf_windows_client $<TARGET_FILE:qvk5730_gm_vtoken> --walkthrough
  --format --two-tokens --cert Z:${QV_WALK_ROOT}/cert.der)
set_tests_properties(windows/ClientWalkthrough PROPERTIES LABELS "windows;skf" TIMEOUT 120
  ENVIRONMENT "QVK5730_NAME_PREFIX=qvt-${QV_TEST_RUN_ID}-walk-;QVK5730_REMOTE_PORT=Z:${QV_WALK_ROOT}/remote-port;QVK5730_REMOTE_TOKENS=0,1")

# One Wine prefix for the run, made fresh before the first test and removed
# with its wineserver after the last.
set(QV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
add_test(NAME windows/WinePrefixSetup COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh --setup ${QV_WINEPREFIX}
  --drive V ${QV_SD_DRIVE_ROOT}/drive)
set_tests_properties(windows/WinePrefixSetup PROPERTIES FIXTURES_SETUP qv_wine LABELS windows TIMEOUT 120)
add_test(NAME windows/WinePrefixTeardown COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh --teardown ${QV_WINEPREFIX})
set_tests_properties(windows/WinePrefixTeardown PROPERTIES FIXTURES_CLEANUP qv_wine LABELS windows)
get_property(qv_all_tests DIRECTORY PROPERTY TESTS)
foreach(t IN LISTS qv_all_tests)
  if(NOT t MATCHES "^windows/(WinePrefix|DllTables|VTokenDllTables|VTokenDrive|WalkthroughTokens|WalkthroughCertificate)")
    set_property(TEST ${t} PROPERTY FIXTURES_REQUIRED qv_wine)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT WINEPREFIX=${QV_WINEPREFIX})
  endif()
endforeach()
set_property(TEST windows/device_drive APPEND PROPERTY FIXTURES_REQUIRED qv_sd_drive)
if(TARGET test_skf_exports)
  set_property(TEST windows/skf_exports APPEND PROPERTY FIXTURES_REQUIRED qv_sd_drive)
endif()
set_property(TEST windows/ClientWalkthrough APPEND PROPERTY FIXTURES_REQUIRED qv_walk_tokens qv_walk_cert)
