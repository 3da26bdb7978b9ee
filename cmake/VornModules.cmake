# Every folder under src/ (but the shell) contributes its sources to one
# headless library; tests link against it. Globbing keeps module folders
# independent: adding a file never means editing a shared list.
function(vorn_glob_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${dir}/*.cpp ${dir}/*.c)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# One test executable per folder of tests, registered test by test with CTest.
function(vorn_add_test_folder dir)
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${dir})
  string(REPLACE "/" "_" name "test_${rel}")
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE vorn_lib vorn_testsupport vorn_test_main)
  # The time-out only guards against a hang: moving 100 MiB, or signing with a
  # memory-hard key derivation, takes minutes when every core is busy.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS ${rel})
endfunction()
