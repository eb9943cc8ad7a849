# Run by CMake in script mode at build time: assembles SOURCE with GNU as and writes objdump's
# Intel-syntax listing of it to OUTPUT. Tests read the listing, so they need neither tool when
# they run (the Windows build's tests run under Wine, without the host's binutils).
# Set by the caller: AS, OBJDUMP, SOURCE, OUTPUT.
get_filename_component(_obj "${OUTPUT}.o" ABSOLUTE)
execute_process(COMMAND "${AS}" --64 -o "${_obj}" "${SOURCE}" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "as failed on ${SOURCE}: ${_err}")
endif()
execute_process(COMMAND "${OBJDUMP}" -d -M intel --insn-width=16 "${_obj}" OUTPUT_FILE "${OUTPUT}.tmp"
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
file(REMOVE "${_obj}")
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${_obj}: ${_err}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
