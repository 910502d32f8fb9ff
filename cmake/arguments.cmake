# velk_check_arguments(<function> <prefix> [REQUIRED <keyword>...] [NAMES <keyword>...]): stops
# the configure when the call of `function` whose cmake_parse_arguments used `prefix` had
# arguments that no keyword took, a REQUIRED keyword without a value, or an upper-case word
# (a misspelt keyword, which a list keyword before it swallows) among the values of a NAMES
# keyword, whose values are paths or target names. cmake_parse_arguments drops or keeps all of
# these without a word, so that a misspelt or retired keyword would silently change nothing.
function(velk_check_arguments function prefix)
  cmake_parse_arguments(C "" "" "REQUIRED;NAMES" ${ARGN})
  if(${prefix}_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${function}: unknown arguments: ${${prefix}_UNPARSED_ARGUMENTS}")
  endif()
  foreach(keyword IN LISTS C_REQUIRED)
    if(keyword IN_LIST ${prefix}_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "${function}: ${keyword} needs a value")
    endif()
  endforeach()
  foreach(keyword IN LISTS C_NAMES)
    foreach(value IN LISTS ${prefix}_${keyword})
      if(value MATCHES "^[A-Z][A-Z0-9_]+$")
        message(FATAL_ERROR "${function}: ${value} is no keyword (a value of ${keyword})")
      endif()
    endforeach()
  endforeach()
endfunction()
