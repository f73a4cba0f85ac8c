# Run by cpack on the staged tree before it makes each package (CPACK_PRE_BUILD_SCRIPTS).
#
# The directories cpack creates for the staged tree take their permissions from the
# builder's umask, and the package records them. Everything is set to what a package
# installs: directories and programs rwxr-xr-x, other files rw-r--r--.
execute_process(COMMAND chmod -R u=rwX,go=rX ${CPACK_TEMPORARY_DIRECTORY} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot set the permissions in ${CPACK_TEMPORARY_DIRECTORY}")
endif()

# Every Debian package carries a changelog in its documentation directory (Debian's own
# format, gzip-compressed without a name or time in the gzip header). Its one entry is the
# release, dated by the package's time (SOURCE_DATE_EPOCH, cmake/package-config.cmake), so
# the bytes stay the same; what changed for users is in sorva-tools' NEWS.md.
if(CPACK_GENERATOR STREQUAL "DEB")
    string(TIMESTAMP zox_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    file(GLOB zox_doc_dirs LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/usr/share/doc/*
         ${CPACK_TEMPORARY_DIRECTORY}/*/usr/share/doc/*)
    foreach(dir IN LISTS zox_doc_dirs)
        if(NOT IS_DIRECTORY ${dir})
            continue()
        endif()
        file(WRITE ${dir}/changelog
             "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
             "  * Release ${CPACK_PACKAGE_VERSION}. What changed for users:\n"
             "    /usr/share/doc/${CPACK_PACKAGE_NAME}/NEWS.md in ${CPACK_PACKAGE_NAME}.\n\n"
             " -- ${CPACK_PACKAGE_CONTACT}  ${zox_date}\n")
        execute_process(COMMAND gzip -9nf ${dir}/changelog RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "cannot compress ${dir}/changelog")
        endif()
        file(CHMOD ${dir}/changelog.gz FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
endif()
