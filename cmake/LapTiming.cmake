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

# Compile definitions and optimisation (LAPTIMING_TEST_OPTIMIZE) of every test file and of the test
# support library; the precompiled header shares them, or the compiler would not use it.
function(laptiming_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    LAPTIMING_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LAPTIMING_BINARY_DIR="${PROJECT_BINARY_DIR}"
    LAPTIMING_PYTHON="${Python3_EXECUTABLE}"
    LAPTIMING_PYTHON_DIR="${LAPTIMING_PYTHON_DIR}")
  target_compile_options(${target} PRIVATE ${LAPTIMING_TEST_OPTIMIZE})
endfunction()

# The headers that nearly every test file includes (GoogleTest and the standard library behind it), parsed
# once per build tree instead of once per test file: most of a test file's compile time otherwise.
function(laptiming_test_pch)
  if(TARGET LapTimingTestPch)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/LapTimingTestPch.cpp)
  file(WRITE ${source} "")
  add_library(LapTimingTestPch OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(LapTimingTestPch PRIVATE GTest::gtest pthread)
  laptiming_test_definitions(LapTimingTestPch)
  target_precompile_headers(LapTimingTestPch PRIVATE <gtest/gtest.h> <algorithm> <atomic> <chrono> <functional>
                            <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>)
endfunction()

# laptiming_add_tests(<deliverable> LIBS <libs...> [SOURCES <extra sources...>] [LABELS <labels...>]
#                     [THREADED <test files...>] [ALONE <test files...>])
# The tests/test_*.cpp of the calling folder are linked into a few GoogleTest programs, one per kind:
# <deliverable>_tests, <deliverable>_threaded_tests (the files named in THREADED, whose code runs on
# several threads: label "threaded", the only ones built and run in a ThreadSanitizer build), and
# <deliverable>_netns_tests / <deliverable>_netns_threaded_tests (the test_netns_*.cpp files, see
# laptiming_add_netns_test). Linking a few programs instead of one per file is most of what a clean
# build saves. CTest still runs every test in a process of its own, so a crashing test hides no other.
# Each file stays an object library of the name <deliverable>_test_<file> (compile definitions and
# dependencies are set on that name; laptiming_test_program gives its program). The files of one
# program share one link: their helpers live in an anonymous namespace. A file named in ALONE (one
# that sets process-wide hooks, such as the sanitizers' default options) gets a program of its own,
# <deliverable>_test_<file>_tests. Extra sources (fixtures shared by the folder's tests) are
# compiled once and linked into each program.
function(laptiming_add_tests deliverable)
  if(LAPTIMING_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;LABELS;THREADED;ALONE" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  set(fixtures "")
  if(ARG_SOURCES)
    set(fixtures ${deliverable}_test_fixtures)
    add_library(${fixtures} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${fixtures} PUBLIC ${ARG_LIBS} TestSupport GTest::gtest pthread)
    target_include_directories(${fixtures} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    laptiming_test_definitions(${fixtures})
  endif()
  if(LAPTIMING_TEST_PCH)
    laptiming_test_pch()
  endif()
  set(programs "")
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(unit ${deliverable}_${name})
    add_library(${unit} OBJECT EXCLUDE_FROM_ALL ${src})
    if(LAPTIMING_TEST_PCH)
      target_precompile_headers(${unit} REUSE_FROM LapTimingTestPch)
    endif()
    # Its libraries are linked at the end of the configuration (laptiming_add_test_groups).
    set_property(TARGET ${unit} PROPERTY LAPTIMING_UNIT_LIBS ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY LAPTIMING_TEST_UNITS ${unit})
    target_include_directories(${unit} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    laptiming_test_definitions(${unit})
    set(kind "")
    if(name MATCHES "^test_netns_")
      set(kind "netns_")
    endif()
    if(name IN_LIST ARG_THREADED)
      string(APPEND kind "threaded_")
    endif()
    if(name IN_LIST ARG_ALONE)
      set(program ${unit}_tests)
    else()
      set(program ${deliverable}_${kind}tests)
    endif()
    if(NOT program IN_LIST programs)
      list(APPEND programs ${program})
      set(program_${program}_kind ${kind})
      set(program_${program}_units "")
    endif()
    list(APPEND program_${program}_units ${unit})
    # The suites of the file, for callers that run only its tests (--gtest_filter).
    file(STRINGS ${src} suite_lines REGEX "^TEST(_F|_P)?\\(")
    set(suites "")
    foreach(line ${suite_lines})
      string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
    list(REMOVE_DUPLICATES suites)
    set_target_properties(${unit} PROPERTIES LAPTIMING_PROGRAM ${program} LAPTIMING_SUITES "${suites}")
  endforeach()
  foreach(program ${programs})
    set(kind ${program_${program}_kind})
    set(test_labels "${deliverable};${ARG_LABELS}")
    if(kind MATCHES "threaded")
      list(APPEND test_labels threaded)
    elseif(LAPTIMING_TSAN)
      # Its files are declared (a folder may refer to them) but neither built by test_programs nor run.
      continue()
    endif()
    add_executable(${program} $<TARGET_OBJECTS:TestProgramStart>)
    foreach(unit ${program_${program}_units})
      target_sources(${program} PRIVATE $<TARGET_OBJECTS:${unit}>)
      add_dependencies(${program} ${unit})
    endforeach()
    target_link_libraries(${program} PRIVATE ${fixtures} ${ARG_LIBS} TestSupport GTest::gtest GTest::gtest_main
                                             pthread)
    set_property(GLOBAL APPEND PROPERTY LAPTIMING_TEST_PROGRAMS ${program})
    if(kind MATCHES "netns")
      # Runs (and is listed) inside a private network namespace: see laptiming_add_netns_test.
      set_property(TARGET ${program} PROPERTY CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/netns-run.sh")
      list(APPEND test_labels netns)
    endif()
    list(REMOVE_ITEM test_labels "")
    laptiming_test_slots(slots "${kind}")
    # Listing starts every shared library of the program: give a loaded machine time for it.
    gtest_discover_tests(${program}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # Labels are set once the tests are known: a list given through gtest_discover_tests' PROPERTIES
    # would reach the tests as its first label only.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${program}_TESTS)\n  set_tests_properties(\${${program}_TESTS} PROPERTIES LABELS \"${test_labels}\" PROCESSORS ${slots})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endforeach()
endfunction()

# laptiming_test_slots(<variable> <kind>): how many of CTest's parallel slots a test takes. A test in a
# network namespace mostly waits on the protocols' timers: one slot; any other test computes: two. The
# test command gives CTest twice its jobs, so that at most that many computing tests run at a time
# while waiting ones fill the idle cores.
function(laptiming_test_slots variable kind)
  if(kind MATCHES "netns")
    set(${variable} 1 PARENT_SCOPE)
  else()
    set(${variable} 2 PARENT_SCOPE)
  endif()
endfunction()

# laptiming_test_program(<variable> <deliverable>_test_<file>): the program that holds a test file's
# tests, and in <variable>_FILTER the --gtest_filter option that selects only them.
function(laptiming_test_program variable unit)
  get_target_property(program ${unit} LAPTIMING_PROGRAM)
  get_target_property(suites ${unit} LAPTIMING_SUITES)
  list(TRANSFORM suites APPEND ".*")
  list(JOIN suites ":" filter)
  set(${variable} ${program} PARENT_SCOPE)
  set(${variable}_FILTER "--gtest_filter=${filter}" PARENT_SCOPE)
endfunction()

# The target "test_programs" builds every test program (and what they link) and nothing else: a
# ThreadSanitizer tree builds only that.
function(laptiming_add_test_groups)
  # A test file compiles against its libraries' headers only: a library that brings sources of its
  # own (leak suppressions) is compiled into each program, not into each of its files. Only now are
  # the libraries of every folder known.
  get_property(units GLOBAL PROPERTY LAPTIMING_TEST_UNITS)
  foreach(unit ${units})
    get_target_property(libs ${unit} LAPTIMING_UNIT_LIBS)
    set(unit_libs "")
    foreach(lib ${libs})
      if(TARGET ${lib})
        get_target_property(lib_sources ${lib} INTERFACE_SOURCES)
        if(lib_sources)
          continue()
        endif()
      endif()
      list(APPEND unit_libs ${lib})
    endforeach()
    target_link_libraries(${unit} PRIVATE ${unit_libs} TestSupport GTest::gtest pthread)
  endforeach()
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
  laptiming_test_slots(slots netns)
  set_tests_properties(${name} PROPERTIES LABELS "netns;${ARG_LABELS}" PROCESSORS ${slots})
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
    # The replay main is compiled once for every target.
    if(NOT TARGET LapTimingFuzzReplayMain)
      add_library(LapTimingFuzzReplayMain OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/TestSupport/FuzzReplayMain.cpp)
    endif()
    add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:LapTimingFuzzReplayMain>)
    add_dependencies(${name} LapTimingFuzzReplayMain)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(LAPTIMING_TSAN)
      set_property(TARGET ${name} PROPERTY EXCLUDE_FROM_ALL ON)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY LAPTIMING_TEST_PROGRAMS ${name})
    add_test(NAME ${name}_replay COMMAND ${name} ${ARG_CORPUS})
    laptiming_test_slots(slots replay)
    set_tests_properties(${name}_replay PROPERTIES LABELS "fuzz-replay" PROCESSORS ${slots})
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
