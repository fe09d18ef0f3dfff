# adcboard_embed_files(TARGET HEADER NAMESPACE FUNCTION FILES...): a static library TARGET whose
# function NAMESPACE::FUNCTION() (declared in HEADER, under src/) returns FILES built in.
function(adcboard_embed_files target header namespace function)
  set(files ${ARGN})
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  string(REPLACE ";" "|" list "${files}")
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${cpp} "-DFILES=${list}" -DHEADER=${header}
            -DNAMESPACE=${namespace} -DFUNCTION=${function}
            -P ${PROJECT_SOURCE_DIR}/cmake/embedFiles.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embedFiles.cmake
    COMMENT "Embedding ${namespace}::${function}()'s files"
    VERBATIM)
  add_library(${target} STATIC ${cpp})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE adcboard_warnings)
endfunction()
