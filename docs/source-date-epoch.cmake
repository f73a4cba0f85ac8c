# Writes the date the manual pages carry to OUTPUT: SOURCE_DATE_EPOCH when the build's
# environment sets it (as Debian's builders do), otherwise the time of the last commit;
# empty when neither is known (outside a git checkout), and scdoc then takes today.
# OUTPUT is left alone when its content stays the same, so nothing depending on it is
# made again.
#   cmake -DSOURCE_DIR=... -DGIT=... -DOUTPUT=... -P source-date-epoch.cmake
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "" AND GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        set(epoch "")
    endif()
endif()
if(NOT epoch MATCHES "^[0-9]*$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${epoch}\", not a number of seconds")
endif()
set(old "")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT EXISTS ${OUTPUT} OR NOT old STREQUAL epoch)
    file(WRITE ${OUTPUT} "${epoch}")
endif()
