# A work folder of its own for one run of a test script, made by mktemp under BASE: two runs of
# the same test at once (two test runs of one build, two users) never share one. Sets WORK_DIR
# in the caller. The script removes it when it passes; a failed run leaves it for a look.
function(adcboard_make_work_dir base)
  file(MAKE_DIRECTORY "${base}")
  execute_process(COMMAND mktemp -d "${base}/run.XXXXXX"
                  OUTPUT_VARIABLE dir ERROR_VARIABLE err RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot make a work folder under ${base}: ${err}")
  endif()
  set(WORK_DIR "${dir}" PARENT_SCOPE)
endfunction()
