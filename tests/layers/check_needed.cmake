# Fails when the ELF file FILE names one of this project's shared libraries
# (libKTVHD, or base or virtdisk built shared) among the libraries it needs
# (readelf's NEEDED entries), so that a program over the engine alone is
# seen to load no platform library.
#   cmake -DREADELF=... -DFILE=... -P check_needed.cmake
execute_process(COMMAND ${READELF} --dynamic ${FILE}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${READELF} could not read ${FILE}: ${errors}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
if(NOT needed)
  message(FATAL_ERROR "${FILE} has no NEEDED entries: not the dynamic object expected")
endif()
set(names "")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" name "${entry}")
  list(APPEND names ${name})
endforeach()
message(STATUS "${FILE} needs: ${names}")
foreach(name IN LISTS names)
  if(name MATCHES "^lib(base|virtdisk|KTVHD)\\.")
    message(FATAL_ERROR "${FILE} needs ${name}")
  endif()
endforeach()
