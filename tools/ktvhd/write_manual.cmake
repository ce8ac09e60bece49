# Writes one of the texts ktvhd renders from its command definitions:
# KTVHD_OUTPUT = `KTVHD_TOOL help KTVHD_HELP_OPTION` (--markdown for
# docs/ktvhd.md, --man for the man page, --completion for bash).
execute_process(COMMAND ${KTVHD_TOOL} help ${KTVHD_HELP_OPTION}
  OUTPUT_FILE ${KTVHD_OUTPUT}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ktvhd help ${KTVHD_HELP_OPTION} failed: ${status}")
endif()
