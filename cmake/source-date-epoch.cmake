# The one definition of the time the project's generated files and packages carry.
#
# zox_source_date_epoch(OUT SOURCE_DIR GIT) sets OUT to SOURCE_DATE_EPOCH when the
# environment sets it (as Debian's package builders do), otherwise to the commit time of
# the last commit of the git checkout SOURCE_DIR (GIT: the git program); to "" when neither
# is known. Fails on a SOURCE_DATE_EPOCH that is not a number of seconds.
function(zox_source_date_epoch out source_dir git)
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(epoch STREQUAL "" AND git)
        execute_process(COMMAND ${git} -C ${source_dir} log -1 --format=%ct
                        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                        ERROR_QUIET RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            set(epoch "")
        endif()
    endif()
    if(NOT epoch MATCHES "^[0-9]*$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${epoch}\", not a number of seconds")
    endif()
    set(${out} "${epoch}" PARENT_SCOPE)
endfunction()
