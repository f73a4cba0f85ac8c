# Run by cpack on the staged tree before it makes each package (CPACK_PRE_BUILD_SCRIPTS).
#
# The directories cpack creates for the staged tree take their permissions from the
# builder's umask, and the package records them. Everything is set to what a package
# installs: directories and programs rwxr-xr-x, other files rw-r--r--.
execute_process(COMMAND chmod -R u=rwX,go=rX ${CPACK_TEMPORARY_DIRECTORY} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot set the permissions in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
