# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE).
#
# Reproducible packages: cpack's DEB and ZIP generators give every file in the package the
# time SOURCE_DATE_EPOCH when the environment sets it. It is set here, to the last commit's
# time unless it is set already, so that every cpack run of one commit gives the same
# package, however and whenever the build was made.
include(${CPACK_ZOX_SOURCE_DIR}/cmake/source-date-epoch.cmake)
zox_source_date_epoch(zox_epoch ${CPACK_ZOX_SOURCE_DIR} "${CPACK_ZOX_GIT}")
if(zox_epoch STREQUAL "")
    message(WARNING "no SOURCE_DATE_EPOCH and no git history: the package carries today's time")
else()
    set(ENV{SOURCE_DATE_EPOCH} ${zox_epoch})
endif()
