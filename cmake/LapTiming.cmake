# Shared build helpers of the project.

# The Python interpreter of the tests: the system's own where it exists (the Debian Python modules the
# tests use live there), else the first one FindPython3 finds; -DPython3_EXECUTABLE=... overrides it.
# Every test program puts a directory holding only "python3" (a link to it) first on its PATH, so that
# a version-manager wrapper found earlier on the caller's PATH is never started.
macro(laptiming_find_python)
  if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter of the tests")
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(LAPTIMING_PYTHON_DIR ${PROJECT_BINARY_DIR}/test-python)
  file(MAKE_DIRECTORY ${LAPTIMING_PYTHON_DIR})
  file(CREATE_LINK ${Python3_EXECUTABLE} ${LAPTIMING_PYTHON_DIR}/python3 SYMBOLIC)
endmacro()

# Compile definitions of every test program and of the test support library.
function(laptiming_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    LAPTIMING_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LAPTIMING_BINARY_DIR="${PROJECT_BINARY_DIR}"
    LAPTIMING_PYTHON="${Python3_EXECUTABLE}"
    LAPTIMING_PYTHON_DIR="${LAPTIMING_PYTHON_DIR}")
endfunction()

# laptiming_add_tests(<deliverable> LIBS <libs...> [SOURCES <extra sources...>] [LABELS <labels...>]
#                     [THREADED <test names...>])
# Every tests/test_*.cpp of the calling folder becomes one GoogleTest program, so that one broken
# test file never hides the others. Extra sources (fixtures shared by the folder's tests) are linked
# into each program. THREADED names the programs (test_fifo, ...) whose code runs on several threads:
# they carry the label "threaded" and are the only ones built and run in a ThreadSanitizer build.
function(laptiming_add_tests deliverable)
  if(LAPTIMING_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;LABELS;THREADED" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  # The folder's shared fixtures are compiled once for all of its programs.
  set(fixtures "")
  if(ARG_SOURCES)
    set(fixtures ${deliverable}_test_fixtures)
    add_library(${fixtures} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${fixtures} PUBLIC ${ARG_LIBS} TestSupport GTest::gtest pthread)
    target_include_directories(${fixtures} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    laptiming_test_definitions(${fixtures})
  endif()
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(test_labels "${deliverable};${ARG_LABELS}")
    set(target ${deliverable}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${fixtures} ${ARG_LIBS} TestProgramStart TestSupport GTest::gtest
                                            GTest::gtest_main pthread)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    laptiming_test_definitions(${target})
    if(name IN_LIST ARG_THREADED)
      list(APPEND test_labels threaded)
    elseif(LAPTIMING_TSAN)
      # Declared (a folder may refer to it) but neither built by test_programs nor run.
      set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL ON)
      continue()
    endif()
    set_property(GLOBAL APPEND PROPERTY LAPTIMING_TEST_PROGRAMS ${target})
    if(name MATCHES "^test_netns_")
      # Runs (and is listed) inside a private network namespace: see laptiming_add_netns_test.
      set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/netns-run.sh")
      list(APPEND test_labels netns)
    endif()
    list(REMOVE_ITEM test_labels "")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # Labels are set once the tests are known: a list given through gtest_discover_tests' PROPERTIES
    # would reach the tests as its first label only.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${test_labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endforeach()
endfunction()

# The target "test_programs" builds every test program (and what they link) and nothing else: a
# ThreadSanitizer tree builds only that.
function(laptiming_add_test_groups)
  get_property(programs GLOBAL PROPERTY LAPTIMING_TEST_PROGRAMS)
  add_custom_target(test_programs)
  if(programs)
    add_dependencies(test_programs ${programs})
  endif()
endfunction()

# Tests that broadcast, use multicast, need a privileged port or decide on the machine's interfaces
# run inside a private network namespace (scripts/netns-run.sh: loopback and one veth pair of known
# addresses, gone when the test ends). Two ways in:
# - a GoogleTest file named tests/test_netns_*.cpp: laptiming_add_tests runs each of its tests in a
#   namespace of its own (TestSupport/VelkorNetns.h tells the test its addresses);
# - laptiming_add_netns_test(<name> COMMAND <command...> [NETNS_ARGS <netns-run options...>]
#   [LABELS <labels...>]) for any other command (a program, a script).
# Where no namespace can be made the test fails; it never passes without having run.
function(laptiming_add_netns_test name)
  if(LAPTIMING_FUZZ OR LAPTIMING_TSAN)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "COMMAND;NETNS_ARGS;LABELS" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run.sh ${ARG_NETNS_ARGS} -- ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "netns;${ARG_LABELS}")
endfunction()

# laptiming_add_fuzzer(<name> SOURCES <sources...> LIBS <libs...> [SECONDS n] [CORPUS dir])
# A libFuzzer target (LLVMFuzzerTestOneInput) with its committed corpus, CORPUS (by default
# fuzz/corpus/<name>/ of the calling folder): seed inputs and the inputs of crashes once found, kept
# as regression inputs.
# - Ordinary builds (release, sanitizers): the target is built with a replay main, and its test runs
#   every input of the corpus once, in order: deterministic, like any other test. An empty or missing
#   corpus fails the test.
# - The fuzz build (clang, LAPTIMING_FUZZ): a libFuzzer program; its test (label "fuzz", run by
#   scripts/fuzz.sh, never by the test command) fuzzes for SECONDS (LAPTIMING_FUZZ_SECONDS in the
#   environment overrides it) from a copy of the corpus and keeps crash inputs in build/.../<name>_crashes.
function(laptiming_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  if(NOT LAPTIMING_FUZZ)
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/TestSupport/FuzzReplayMain.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(LAPTIMING_TSAN)
      set_property(TARGET ${name} PROPERTY EXCLUDE_FROM_ALL ON)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY LAPTIMING_TEST_PROGRAMS ${name})
    add_test(NAME ${name}_replay COMMAND ${name} ${ARG_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS "fuzz-replay")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  set(crashes ${CMAKE_CURRENT_BINARY_DIR}/${name}_crashes)
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p '${work}' '${crashes}' && exec '$<TARGET_FILE:${name}>' -max_total_time=\${LAPTIMING_FUZZ_SECONDS:-${ARG_SECONDS}} -timeout=10 -rss_limit_mb=2048 -artifact_prefix='${crashes}/' '${work}' '${ARG_CORPUS}'")
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# laptiming_add_bench(<name> SOURCES <sources...> LIBS <libs...>)
function(laptiming_add_bench name)
  if(NOT LAPTIMING_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pthread)
endfunction()

# laptiming_add_codec(<name> FUZZER <fuzzer> LIBS <libs...>)
# A decoder protocol codec: a static, position-independent library of the folder's sources, linked
# into the Recorder and the simulator alike, with its tests and its fuzzer (fuzz/<fuzzer>.cpp).
function(laptiming_add_codec name)
  cmake_parse_arguments(ARG "" "FUZZER" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  set_target_properties(${name} PROPERTIES PREFIX "" POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC libCodecCommon ${ARG_LIBS})
  laptiming_add_tests(${name} LIBS ${name})
  laptiming_add_fuzzer(${ARG_FUZZER} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${ARG_FUZZER}.cpp LIBS ${name})
endfunction()
