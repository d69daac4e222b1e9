# One ctest test per GoogleTest suite of a test program. ctest includes
# this script when it starts (through a file that the build generates with
# the values below), so that the listing is that of the program as built:
#   SUITE_PROGRAM     the test program
#   SUITE_FILTER      which of its tests (a --gtest_filter pattern)
#   SUITE_DIR         the folder the tests run in
#   SUITE_TIMEOUT     each test's limit; a suite gets the sum of its
#                     tests' limits, no more than 10 minutes unless one
#                     test's own limit is more
#   SUITE_PROPERTIES  further ctest properties for every suite
# A suite's test runs exactly the suite's tests that the filter picks, all
# in one process; it passes when none of them fails (a skipped one is shown
# in its output).
execute_process(
  COMMAND "${SUITE_PROGRAM}" --gtest_list_tests "--gtest_filter=${SUITE_FILTER}"
  WORKING_DIRECTORY "${SUITE_DIR}"
  OUTPUT_VARIABLE suite_listing
  RESULT_VARIABLE suite_status
  TIMEOUT 60)
get_filename_component(suite_program_name "${SUITE_PROGRAM}" NAME)
if(NOT suite_status EQUAL 0)
  # A test that fails with the reason, as gtest_discover_tests does for a
  # program that is missing or cannot list its tests.
  add_test("${suite_program_name}_NOT_LISTED" "${SUITE_PROGRAM}"
           --gtest_list_tests)
  return()
endif()

# The listing: "Suite." lines, each followed by its tests indented two
# spaces; a parameterised one ends with a comment ("# GetParam() = ..."),
# dropped here with whatever it holds (list separators, brackets).
string(REGEX REPLACE "#[^\n]*" "" suite_listing "${suite_listing}")
string(REPLACE "\n" ";" suite_lines "${suite_listing}")
set(suite_names)
foreach(suite_line IN LISTS suite_lines)
  string(STRIP "${suite_line}" suite_name)
  if(suite_name STREQUAL "")
    continue()
  elseif(suite_line MATCHES "^ ")
    list(APPEND "suite_tests_${suite_current}" "${suite_current}${suite_name}")
  else()
    set(suite_current "${suite_name}")
    list(APPEND suite_names "${suite_name}")
    set("suite_tests_${suite_name}")
  endif()
endforeach()

foreach(suite_current IN LISTS suite_names)
  set(suite_tests "${suite_tests_${suite_current}}")
  list(LENGTH suite_tests suite_count)
  if(suite_count EQUAL 0)
    continue()
  endif()
  string(REPLACE ";" ":" suite_filter "${suite_tests}")
  math(EXPR suite_limit "${SUITE_TIMEOUT} * ${suite_count}")
  if(suite_limit GREATER 600)
    set(suite_limit 600)
  endif()
  if(suite_limit LESS SUITE_TIMEOUT)
    set(suite_limit ${SUITE_TIMEOUT})
  endif()
  string(REGEX REPLACE "\\.$" "" suite_test_name "${suite_current}")
  add_test("${suite_test_name}" "${SUITE_PROGRAM}"
           "--gtest_filter=${suite_filter}")
  set_tests_properties("${suite_test_name}" PROPERTIES
                       WORKING_DIRECTORY "${SUITE_DIR}"
                       TIMEOUT ${suite_limit} ${SUITE_PROPERTIES})
endforeach()
