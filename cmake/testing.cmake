# How tests are added. Every test carries labels, so that a group runs alone
# (`ctest -L qemu`); the README lists them:
#   unit         GoogleTest programs on the host
#   fuzz-replay  a committed fuzz corpus replayed through its target
#   differential the decoder against the xz command
#   tool         a host tool as a command
#   source       checks of the sources themselves
#   image        checks of the built ARM image and its libraries
#   qemu         a boot under qemu-system-arm (whole image or EFI application)
#   firmware     a boot through real firmware (EDK2, U-Boot)
#   arm-user     ARM programs under qemu-arm (user mode)
#   boot         the whole-image boots of tests/boot (with qemu)
#
# A test is never added on a condition about its files: a renamed script or
# a missing tool makes a failing test with a message, not a missing test.

# kestu_add_gtest(NAME [PREFIX p.] SOURCES src... [LIBRARIES lib...] [DEFINITIONS def...]
#                 [LABELS label...])
# A GoogleTest executable NAME linked with the libraries and GTest::gtest_main,
# its tests discovered when CTest runs; labelled unit and LABELS.
function(kestu_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "SOURCES;LIBRARIES;DEFINITIONS;LABELS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "kestu_add_gtest(${name}): no SOURCES")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${arg_PREFIX}"
                       PROPERTIES LABELS "unit;${arg_LABELS}")
endfunction()

# kestu_add_test(NAME name COMMAND cmd... LABELS label... [TIMEOUT s])
# A plain test; a LABELS list is required. A COMMAND that is a Python script
# (*.py) runs under the interpreter CMake found.
function(kestu_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TIMEOUT" "COMMAND;LABELS")
  if(NOT arg_NAME OR NOT arg_COMMAND OR NOT arg_LABELS)
    message(FATAL_ERROR "kestu_add_test: NAME, COMMAND and LABELS are required")
  endif()
  list(GET arg_COMMAND 0 first)
  if(first MATCHES "\\.py$")
    list(PREPEND arg_COMMAND ${Python3_EXECUTABLE})
  endif()
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  set_tests_properties(${arg_NAME} PROPERTIES LABELS "${arg_LABELS}" TIMEOUT ${arg_TIMEOUT})
endfunction()

# kestu_fuzz_instrument(lib...)
# With KESTU_FUZZ: the libraries compiled for libFuzzer's coverage under ASan
# and UBSan (no recovery: the first report ends the run), and every program
# that links them linked with the sanitizers.
set(KESTU_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)
function(kestu_fuzz_instrument)
  if(NOT KESTU_FUZZ)
    return()
  endif()
  foreach(lib ${ARGN})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link ${KESTU_FUZZ_SANITIZERS}
                           -fno-omit-frame-pointer)
    target_link_options(${lib} INTERFACE ${KESTU_FUZZ_SANITIZERS})
  endforeach()
endfunction()

# kestu_add_fuzzer(NAME SOURCES src... [LIBRARIES lib...])
# With KESTU_FUZZ (clang, `make fuzz`): the libFuzzer binary NAME. (The
# libraries' own instrumentation is kestu_fuzz_instrument's.)
function(kestu_add_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  if(NOT KESTU_FUZZ)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${KESTU_FUZZ_SANITIZERS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${KESTU_FUZZ_SANITIZERS})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
endfunction()

# kestu_add_fuzz_replay(NAME EXECUTABLE exe SOURCES src... CORPUS dir
#                       [LIBRARIES lib...] [TIMEOUT s])
# The fuzz target's sources with a plain main that runs every file of the
# committed corpus: the executable exe and the test NAME, labelled fuzz-replay.
function(kestu_add_fuzz_replay name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXECUTABLE;CORPUS;TIMEOUT" "SOURCES;LIBRARIES")
  add_executable(${arg_EXECUTABLE} ${arg_SOURCES})
  target_link_libraries(${arg_EXECUTABLE} PRIVATE ${arg_LIBRARIES})
  kestu_add_test(NAME ${name} COMMAND ${arg_EXECUTABLE} ${arg_CORPUS}
                 LABELS fuzz-replay TIMEOUT ${arg_TIMEOUT})
endfunction()
