# Shared build helpers of the project.

# laptiming_add_tests(<deliverable> LIBS <libs...> [SOURCES <extra sources...>] [LABELS <labels...>])
# Every tests/test_*.cpp of the calling folder becomes one GoogleTest program, so that one broken
# test file never hides the others. Extra sources (fixtures shared by the folder's tests) are linked
# into each program.
function(laptiming_add_tests deliverable)
  if(LAPTIMING_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;LABELS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${deliverable}_${name})
    add_executable(${target} ${src} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} TestSupport GTest::gtest GTest::gtest_main pthread)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_definitions(${target} PRIVATE
      LAPTIMING_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      LAPTIMING_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(test_labels "${deliverable};${ARG_LABELS}")
    if(name MATCHES "^test_netns_")
      # Runs (and is listed) inside a private network namespace: see laptiming_add_netns_test.
      set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/netns-run.sh")
      list(APPEND test_labels netns)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${test_labels}")
  endforeach()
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
  if(LAPTIMING_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "COMMAND;NETNS_ARGS;LABELS" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run.sh ${ARG_NETNS_ARGS} -- ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "netns;${ARG_LABELS}")
endfunction()

# laptiming_add_fuzzer(<name> SOURCES <sources...> LIBS <libs...> [SECONDS n] [CORPUS dir])
# Built only in the clang fuzz configuration; the CTest entry runs the fuzzer briefly.
function(laptiming_add_fuzzer name)
  if(NOT LAPTIMING_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 '${work}' ${ARG_CORPUS}")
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
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  laptiming_add_tests(${name} LIBS ${name})
  laptiming_add_fuzzer(${ARG_FUZZER} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${ARG_FUZZER}.cpp LIBS ${name})
endfunction()
