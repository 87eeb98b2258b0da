# Runs the farmer's include check on a fixture tree (tests/fixtures/farmer_order/<CASE>): "bad"
# must fail naming every include against the order and nothing else, "clean" must pass quietly.
#   cmake -DSOURCE_DIR=<checkout> -DCASE=bad|clean -P farmer_order_test.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR}/tests/fixtures/farmer_order/${CASE}
          -DORDER=${SOURCE_DIR}/cmake/farmer_order.cmake
          -P ${SOURCE_DIR}/cmake/check_farmer_order.cmake
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)

if(CASE STREQUAL "clean")
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "the clean tree was refused (exit ${rc}):\n${out}")
  endif()
  return()
endif()

if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with includes against the order:\n${out}")
endif()
set(want
    [[src/base/text.cpp: includes "farmer/config.h"; only src/farmer and src/cmd may include the farmer's headers]]
    [[src/farmer/accounts/sign_in.h: includes "farmer/pages/views.h"; accounts/ may include only render/ and the farmer's root files]]
    [[src/farmer/config.cpp: includes "farmer/merge/merge.h"; the farmer's root files may include only each other]]
    [[src/farmer/gadgets/gadget.h: src/farmer/gadgets/ is not in the farmer's order; add it to cmake/farmer_order.cmake and docs/DEVELOPING.md]]
    [[src/farmer/jobs/queue.h: includes "farmer/farmer.h"; jobs/ may include only the farmer's root files]]
    [[src/farmer/live/sse.cpp: includes "sse.h" by a relative path; name it from src/, as "farmer/<folder>/<file>"]]
    [[src/farmer/live/sse.cpp: includes "farmer/live/../pages/views.h" by a relative path; name it from src/, as "farmer/<folder>/<file>"]]
    [[7 include(s) against the farmer's order]])
foreach(line IN LISTS want)
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check's output lacks\n  ${line}\nIt was:\n${out}")
  endif()
endforeach()
# Nothing else: the allowed includes in the same files are not reported.
string(REPLACE ";" "," lines "${out}")
string(REGEX MATCHALL "(^|\n)src/[^\n]*" reported "${lines}")
list(LENGTH reported n)
if(NOT n EQUAL 7)
  message(FATAL_ERROR "the check reported ${n} lines, not 7:\n${out}")
endif()
