# kondral_test(name SOURCES...): one GoogleTest executable = one ctest entry. Under the
# Windows build ctest runs it through CMAKE_CROSSCOMPILING_EMULATOR (Wine).
function(kondral_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kondral_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KONDRAL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KONDRAL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
