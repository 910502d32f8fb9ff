# cmake -P cmake/arguments_test.cmake: each case calls a function that checks its arguments with
# velk_check_arguments in a CMake process of its own, and compares how that process ended.
cmake_minimum_required(VERSION 3.25)

set(work $ENV{TMPDIR})
if(NOT work)
  set(work /tmp)
endif()
string(RANDOM LENGTH 8 suffix)
set(work ${work}/velk_arguments_test.${suffix})
file(MAKE_DIRECTORY ${work})
set(failures 0)

# Runs `call` after the definition of demo(<name> [TIMEOUT <s>] [SOURCES ...]) and checks that it
# passes when `expected` is empty, else that it fails with `expected` in its output.
function(expect case call expected)
  file(WRITE ${work}/case.cmake
       "cmake_minimum_required(VERSION 3.25)\n"
       "include(${CMAKE_CURRENT_LIST_DIR}/arguments.cmake)\n"
       "function(demo name)\n"
       "  cmake_parse_arguments(D \"\" \"TIMEOUT\" \"SOURCES\" \${ARGN})\n"
       "  velk_check_arguments(\"demo(\${name})\" D REQUIRED TIMEOUT SOURCES\n"
       "                       NAMES SOURCES)\n"
       "endfunction()\n"
       "${call}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${work}/case.cmake RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REPLACE "\n" " " out "${out}")
  string(REGEX REPLACE " +" " " out "${out}")
  if(expected STREQUAL "" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${case}: failed: ${out}")
  elseif(NOT expected STREQUAL "" AND (rc EQUAL 0 OR NOT out MATCHES "${expected}"))
    message(SEND_ERROR "${case}: expected a failure naming \"${expected}\", got ${rc}: ${out}")
  else()
    message(STATUS "${case}: ok")
  endif()
endfunction()

expect("a call of known keywords passes" "demo(a SOURCES x.cpp y.cpp TIMEOUT 30)" "")
expect("a retired option is refused" "demo(a SEPARATE_TESTS SOURCES x.cpp)"
       "demo\\(a\\): unknown arguments: SEPARATE_TESTS")
expect("a misspelt keyword before the lists is refused with its value"
       "demo(a TIMOUT 30 SOURCES x.cpp)" "demo\\(a\\): unknown arguments: TIMOUT;30")
expect("a misspelt keyword that a list took as a value is refused"
       "demo(a SOURCES x.cpp TIMOUT 30)"
       "demo\\(a\\): TIMOUT is no keyword \\(a value of SOURCES\\)")
expect("a keyword without its value is refused" "demo(a SOURCES x.cpp TIMEOUT)"
       "demo\\(a\\): TIMEOUT needs a value")
expect("an empty list of a required keyword is refused" "demo(a SOURCES TIMEOUT 5)"
       "demo\\(a\\): SOURCES needs a value")
file(REMOVE_RECURSE ${work})
