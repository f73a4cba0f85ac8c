# Writes the time the manual pages are dated by (see cmake/source-date-epoch.cmake) to
# OUTPUT; empty outside a git checkout, and scdoc then takes today. OUTPUT is left alone
# when its content stays the same, so the pages are not rendered again.
#   cmake -DSOURCE_DIR=... -DGIT=... -DOUTPUT=... -P source-date-epoch.cmake
include(${SOURCE_DIR}/cmake/source-date-epoch.cmake)
zox_source_date_epoch(epoch ${SOURCE_DIR} "${GIT}")
set(old "")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT EXISTS ${OUTPUT} OR NOT old STREQUAL epoch)
    file(WRITE ${OUTPUT} "${epoch}")
endif()
