# Test labels, for choosing parts of the suite with `ctest -L <label>` or leaving them out with
# `ctest -LE <label>`:
#   concurrent  the test starts a thread or a child process, or talks over a socket: the
#               ThreadSanitizer pass of scripts/test-sanitizers runs exactly these. Every test
#               executable carries it unless declared SINGLE_THREADED, so a new test is in that
#               pass unless its executable claims that none of its tests does any of these things.
#   slow        the test waits out real time (a minute or more): a quick local run leaves it out
#               with `ctest -LE slow`; scripts/test, and so CI, runs it.

# discover_tests(<executable> [SINGLE_THREADED] [SLOW <gtest filter>])
# Registers the Google Test cases of <executable> with CTest, one CTest test each, labelled as
# above; the cases that match the gtest filter after SLOW are labelled slow as well.
function(discover_tests target)
  cmake_parse_arguments(ARG "SINGLE_THREADED" "SLOW" "" ${ARGN})
  set(labels "")
  if(NOT ARG_SINGLE_THREADED)
    list(APPEND labels concurrent)
  endif()
  set(properties "")
  if(labels)
    set(properties PROPERTIES LABELS ${labels})
  endif()
  if(NOT ARG_SLOW)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 ${properties})
    return()
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "-${ARG_SLOW}" ${properties})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "${ARG_SLOW}"
                       TEST_LIST ${target}_SLOW_TESTS)
  # Discovery passes its properties on through a generated script that splits a list of labels
  # into separate arguments, so the slow tests get theirs from a script of their own, which CTest
  # reads after the discovered tests.
  list(APPEND labels slow)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_slow_labels.cmake)
  file(WRITE ${script}
       "if(${target}_SLOW_TESTS)\n"
       "  set_tests_properties(\${${target}_SLOW_TESTS} PROPERTIES LABELS \"${labels}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# add_component(<name> [SINGLE_THREADED] [DEPS <targets>...] [TEST_DEPS <targets>...])
# One component directory: every *.cpp except *_test.cpp and main.cpp goes into the static library
# <name> (an INTERFACE library while the directory has headers only); every *_test.cpp goes into
# the test executable <name>_tests, registered with CTest by discover_tests.
function(add_component name)
  cmake_parse_arguments(ARG "SINGLE_THREADED" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM sources ${tests} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(ARG_SINGLE_THREADED)
      discover_tests(${name}_tests SINGLE_THREADED)
    else()
      discover_tests(${name}_tests)
    endif()
  endif()
endfunction()
