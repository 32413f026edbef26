# Time limits: every test has one, so that a hang fails the run within a minute or two and
# ctest names the test. The limit is for the whole test (a GoogleTest executable runs all its
# cases within it).
#   native (address/undefined): TIMEOUT, default 30 s
#   ThreadSanitizer:            3 x TIMEOUT
#   Windows build under Wine:   WINE_TIMEOUT, default 90 s (starting a Wine process, and
#                               every window or queue call going through the Wine server, cost
#                               far more than natively: some tests take 30 x their native time)
# Choose a limit of about three times what the test takes here with the other core busy, so
# that a loaded machine does not fail a healthy test. Raise it for one test only:
#   kondral_test(FooTest FooTest.cpp TIMEOUT 60 WINE_TIMEOUT 180)
#   add_test(NAME foo_script ...) followed by kondral_test_timeout(foo_script TIMEOUT 60)
set(KONDRAL_TEST_TIMEOUT 30 CACHE STRING "Default time limit of a native test, in seconds")
set(KONDRAL_WINE_TEST_TIMEOUT 90 CACHE STRING "Default time limit of a test under Wine, in seconds")

# kondral_test_timeout(test [TIMEOUT seconds] [WINE_TIMEOUT seconds]): sets the limit of a
# test made by add_test in the current directory; kondral_test calls it for its own.
function(kondral_test_timeout test)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;WINE_TIMEOUT" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kondral_test_timeout(${test}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT ${KONDRAL_TEST_TIMEOUT})
  endif()
  if(NOT arg_WINE_TIMEOUT)
    set(arg_WINE_TIMEOUT ${KONDRAL_WINE_TEST_TIMEOUT})
  endif()
  if(WIN32)
    set(limit ${arg_WINE_TIMEOUT})
  elseif(KONDRAL_SANITIZE STREQUAL "thread")
    math(EXPR limit "${arg_TIMEOUT} * 3")
  else()
    set(limit ${arg_TIMEOUT})
  endif()
  set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
endfunction()

# kondral_test(name SOURCES... [TIMEOUT seconds] [WINE_TIMEOUT seconds]): one GoogleTest
# executable = one ctest entry, with its time limit (see above). Under the Windows build ctest
# runs it through CMAKE_CROSSCOMPILING_EMULATOR (Wine).
function(kondral_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;WINE_TIMEOUT" "")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE kondral_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KONDRAL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KONDRAL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set(limits)
  if(arg_TIMEOUT)
    list(APPEND limits TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_WINE_TIMEOUT)
    list(APPEND limits WINE_TIMEOUT ${arg_WINE_TIMEOUT})
  endif()
  kondral_test_timeout(${name} ${limits})
endfunction()
