# Builds one target of the build tree and checks the outcome: with EXPECT "links" the build must
# succeed; otherwise it must fail, and the linker's complaint must name the duplicate symbol
# EXPECT (a link that fails for another reason does not count).
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target "${TARGET}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(EXPECT STREQUAL "links")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TARGET} did not link:\n${out}${err}")
  endif()
  message(STATUS "${TARGET} links")
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "${TARGET} linked, but it has two definitions of ${EXPECT}")
endif()
if(NOT "${out}${err}" MATCHES "multiple definition of [`']${EXPECT}")
  message(FATAL_ERROR "${TARGET} failed, but not on a duplicate ${EXPECT}:\n${out}${err}")
endif()
message(STATUS "${TARGET} does not link: two definitions of ${EXPECT}")
