# Run by the ktvhd-docs target: docs/ktvhd.md = `ktvhd help --markdown`.
execute_process(COMMAND ${KTVHD_TOOL} help --markdown
  OUTPUT_FILE ${KTVHD_MANUAL}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ktvhd help --markdown failed: ${status}")
endif()
