# Renders one scdoc page to roff at OUTPUT and its gzip-compressed form at OUTPUT.gz.
#   cmake -DSCDOC=... -DGZIP=... -DINPUT=x.1.scd -DOUTPUT=x.1 -DEPOCH_FILE=...
#         -DPROJECT_VERSION=... -P render-man.cmake
# @PROJECT_VERSION@ in the source becomes the project's version. The page's date comes from
# EPOCH_FILE (see source-date-epoch.cmake). gzip -n leaves the file name and time out of
# the compressed file, so it depends on the page alone.
file(READ ${INPUT} text)
string(CONFIGURE "${text}" text @ONLY)
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUTPUT}.scd "${text}")

file(READ ${EPOCH_FILE} epoch)
if(epoch STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
else()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT}
                ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE ${OUTPUT})
    message(FATAL_ERROR "scdoc failed on ${INPUT}: ${error}")
endif()
execute_process(COMMAND ${GZIP} -9 -n -c ${OUTPUT} OUTPUT_FILE ${OUTPUT}.gz
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE ${OUTPUT}.gz)
    message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
