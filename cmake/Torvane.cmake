# torvane_component(<name> [PER_CASE | SEPARATE <filter>] [DEPS targets...] [TEST_DEPS targets...] [GROUPS <group> <regex>...])
#
# Builds the folder's *.cpp (minus *_test.cpp and the other system's *_windows.cpp or
# *_linux.cpp) into the static library torvane_<name>, and its *_test.cpp files into one GoogleTest binary registered with CTest.
# PER_CASE registers each of its cases as an entry of its own (torvane_test_cases), for a
# suite whose whole run comes near its limit on a loaded machine; SEPARATE does so for the
# cases a gtest filter names only, and runs the others in one entry.
# Test doubles (*_fake.cpp, *_testing.cpp) go into torvane_<name>_fakes instead, which only
# test binaries link: the component's own, and those of components that name it in
# TEST_DEPS. A shipped program never contains them.
# GROUPS splits a library that serves many components: sources whose file name starts with
# a match of <regex> go into torvane_<name>_<group> (which links torvane_<name>), the rest
# stay in torvane_<name>, so a component links only the groups it uses and a new file lands
# in the core by default. The folder's CMakeLists gives each group its own dependencies.
if(TORVANE_FUZZ)
  set(TORVANE_WARNINGS -Wall -Wextra)  # clang's warnings differ from gcc's; gcc builds gate
else()
  set(TORVANE_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Werror)
endif()

# Sources named for the other operating system (foo_windows.cpp here, foo_linux.cpp in the
# Windows build) and their tests stay out of the build.
if(WIN32)
  set(TORVANE_OTHER_OS linux)
else()
  set(TORVANE_OTHER_OS windows)
endif()

# Every test has a limit, so that a hang fails CI in minutes rather than at CTest's default of
# 25. Each test normally runs in seconds; the limits are tens of times that, for a loaded
# machine, and a sanitizer build (several times slower) gets three times as long.
set(TORVANE_TEST_TIMEOUT 120 CACHE STRING "Seconds a unit or program test may run")
set(TORVANE_E2E_TEST_TIMEOUT 300 CACHE STRING "Seconds an end-to-end test (network namespaces) may run")

# Where the CTest entry `packages` (the fixture of that name) puts this build's Debian packages
# for the entries that install or check them; it lists them in debs.txt there.
set(TORVANE_TEST_PACKAGES ${PROJECT_BINARY_DIR}/packages)

# torvane_scaled_timeout(<var> <seconds>): the limit of a test in this build.
function(torvane_scaled_timeout var seconds)
  if(TORVANE_SANITIZE)
    math(EXPR seconds "${seconds} * 3")
  endif()
  set(${var} ${seconds} PARENT_SCOPE)
endfunction()

# torvane_test_timeout(<seconds> tests...)
function(torvane_test_timeout seconds)
  torvane_scaled_timeout(seconds ${seconds})
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${seconds})
endfunction()

# torvane_test_cases(<target> <name> <seconds> [CASES <filter>] [PROPERTIES <property> <value>...]
#                    [LONG <Suite.Case> <seconds>]...)
# Registers each case of a GoogleTest binary as a CTest entry of its own, named
# <name>.<Suite>.<Case>, each with the limit. CTest lists the built binary's cases when it
# starts, so a case added to a suite runs without a list to update, and long suites run
# side by side rather than their cases' times adding up against one limit.
# CASES registers only the cases its GoogleTest filter matches (a suite whose cases each take
# long, in a binary whose others share an entry registered apart); PROPERTIES go to every
# entry (a fixture, the environment).
# LONG gives a case whose own waits are minutes (fixed times of the system under test) a
# limit of its own.
include(GoogleTest)
function(torvane_test_cases target name seconds)
  cmake_parse_arguments(T "" "CASES" "PROPERTIES;LONG" ${ARGN})
  torvane_scaled_timeout(seconds ${seconds})
  set(long_cases)
  while(T_LONG)
    list(POP_FRONT T_LONG long_case long_seconds)
    list(APPEND long_cases ${long_case})
    add_test(NAME ${name}.${long_case} COMMAND ${target} --gtest_color=no --gtest_filter=${long_case})
    torvane_test_timeout(${long_seconds} ${name}.${long_case})
    # Started first where CTest has no times of earlier runs (a fresh build), so that it
    # runs beside the rest rather than after it.
    set_tests_properties(${name}.${long_case} PROPERTIES COST ${long_seconds})
    if(T_PROPERTIES)
      set_tests_properties(${name}.${long_case} PROPERTIES ${T_PROPERTIES})
    endif()
  endwhile()
  set(filter ${T_CASES})
  if(long_cases)
    list(JOIN long_cases ":" long_filter)
    string(APPEND filter "-${long_filter}")
  endif()
  if(filter)
    set(filter TEST_FILTER "${filter}")
  endif()
  # Listing the cases takes milliseconds; the margin is for a loaded machine or a
  # sanitizer build.
  gtest_discover_tests(${target} TEST_PREFIX "${name}." EXTRA_ARGS --gtest_color=no NO_PRETTY_VALUES
                       DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter}
                       PROPERTIES TIMEOUT ${seconds} ${T_PROPERTIES})
  # With CASES, the binary's other cases run in an entry of several.
  if(NOT T_CASES)
    set_property(GLOBAL APPEND PROPERTY TORVANE_TESTS_PER_CASE ${target})
  endif()
endfunction()

function(torvane_component name)
  cmake_parse_arguments(C "PER_CASE" "SEPARATE" "DEPS;TEST_DEPS;GROUPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|${TORVANE_OTHER_OS})\\.cpp$")
  set(fakes ${srcs})
  list(FILTER fakes INCLUDE REGEX "_(fake|testing)\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_(fake|testing)\\.cpp$")
  set(groups)
  while(C_GROUPS)
    list(POP_FRONT C_GROUPS group regex)
    set(members ${srcs})
    list(FILTER members INCLUDE REGEX "/(${regex})[^/]*$")
    list(FILTER srcs EXCLUDE REGEX "/(${regex})[^/]*$")
    if(NOT members)
      message(FATAL_ERROR "torvane_component(${name}): no source for group ${group} (${regex})")
    endif()
    add_library(torvane_${name}_${group} STATIC ${members})
    target_link_libraries(torvane_${name}_${group} PUBLIC torvane_${name})
    target_compile_options(torvane_${name}_${group} PRIVATE ${TORVANE_WARNINGS})
    list(APPEND groups torvane_${name}_${group})
  endwhile()

  add_library(torvane_${name} STATIC ${srcs})
  target_include_directories(torvane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(torvane_${name} PUBLIC ${C_DEPS})
  target_compile_options(torvane_${name} PRIVATE ${TORVANE_WARNINGS})

  set(own_fakes)
  if(fakes)
    add_library(torvane_${name}_fakes STATIC ${fakes})
    target_link_libraries(torvane_${name}_fakes PUBLIC torvane_${name} ${groups})
    target_compile_options(torvane_${name}_fakes PRIVATE ${TORVANE_WARNINGS})
    set(own_fakes torvane_${name}_fakes)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER tests EXCLUDE REGEX "_${TORVANE_OTHER_OS}_test\\.cpp$")
  if(WIN32)
    # A facility with a Linux implementation and no Windows twin yet has nothing for its
    # tests to run against here; they wait for the twin (listed in windows-left-out.txt).
    foreach(t IN LISTS tests)
      string(REGEX REPLACE "_test\\.cpp$" "" stem ${t})
      if(EXISTS ${stem}_linux.cpp AND NOT EXISTS ${stem}_windows.cpp)
        list(REMOVE_ITEM tests ${t})
        get_filename_component(file ${t} NAME)
        set_property(GLOBAL APPEND PROPERTY TORVANE_TESTS_WITHOUT_TWIN "${name}: ${file}")
      endif()
    endforeach()
  endif()
  if(tests AND NOT TORVANE_FUZZ)
    add_executable(torvane_${name}_test ${tests})
    target_link_libraries(torvane_${name}_test PRIVATE torvane_${name} ${groups} ${own_fakes} ${C_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(torvane_${name}_test PRIVATE ${TORVANE_WARNINGS})
    if(WIN32)
      # Registered once the whole tree is known, and only when its binary can be built.
      set_property(GLOBAL APPEND PROPERTY TORVANE_TESTS "${name}=torvane_${name}_test")
    elseif(C_PER_CASE)
      torvane_test_cases(torvane_${name}_test ${name} ${TORVANE_TEST_TIMEOUT})
    elseif(C_SEPARATE)
      # The cases SEPARATE names (a gtest filter) run an entry each, the others together.
      torvane_test_cases(torvane_${name}_test ${name} ${TORVANE_TEST_TIMEOUT} CASES "${C_SEPARATE}")
      add_test(NAME ${name} COMMAND torvane_${name}_test --gtest_color=no --gtest_filter=-${C_SEPARATE})
      torvane_test_timeout(${TORVANE_TEST_TIMEOUT} ${name})
    else()
      add_test(NAME ${name} COMMAND torvane_${name}_test --gtest_color=no)
      torvane_test_timeout(${TORVANE_TEST_TIMEOUT} ${name})
    endif()
  endif()
endfunction()

# torvane_program(<name> SOURCES files... DEPS targets...)
function(torvane_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_compile_options(${name} PRIVATE ${TORVANE_WARNINGS})
endfunction()
