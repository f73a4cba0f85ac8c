# Run by cpack after it has made each package (CPACK_POST_BUILD_SCRIPTS), on the package
# in its working directory, before it is copied out and its checksum taken. Removes what
# cpack 3.25 lets the builder's circumstances put into the bytes:
#
# .deb: the members of the ar archive carry the permissions their files got from the
# builder's umask. They are set to rw-r--r--, as dpkg-deb writes them.
#
# .zip: the entries come in the order the file system lists the staged files, and carry
# the builder's uid and gid. The archive is written again from the staged tree with
# Info-ZIP: the entries sorted by name, every time stamp SOURCE_DATE_EPOCH (see
# package-config.cmake), nothing else about the builder (-X: no uid, gid or access
# time). DOS times in a zip are local times; they are written as UTC.

# Sets the mode field of every member header of the ar archive `file` to 100644.
function(zox_normalise_ar_modes file)
    file(READ ${file} magic LIMIT 8)
    if(NOT magic STREQUAL "!<arch>\n")
        message(FATAL_ERROR "${file} is no ar archive")
    endif()
    set(mode_file ${file}.mode)
    file(WRITE ${mode_file} "100644  ")
    file(SIZE ${file} total)
    set(offset 8)
    # Each member: a 60-byte text header (name 16, time 12, uid 6, gid 6, mode 8, size 10,
    # end mark 2), then its data, padded to an even length.
    while(offset LESS total)
        file(READ ${file} header OFFSET ${offset} LIMIT 60)
        string(SUBSTRING "${header}" 40 8 mode)
        string(SUBSTRING "${header}" 48 10 size)
        string(STRIP "${size}" size)
        if(NOT size MATCHES "^[0-9]+$")
            message(FATAL_ERROR "${file}: no ar member header at offset ${offset}")
        endif()
        if(NOT mode STREQUAL "100644  ")
            math(EXPR at "${offset} + 40")
            execute_process(COMMAND dd of=${file} bs=1 seek=${at} conv=notrunc status=none
                            INPUT_FILE ${mode_file} RESULT_VARIABLE status)
            if(NOT status EQUAL 0)
                message(FATAL_ERROR "cannot write the member header at ${offset} of ${file}")
            endif()
        endif()
        math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
    endwhile()
    file(REMOVE ${mode_file})
endfunction()

# Writes the zip archive `file` again from the staged tree.
function(zox_rewrite_zip file)
    find_program(zip_program zip)
    if(NOT zip_program)
        message(FATAL_ERROR "zip is needed to write the .zip reproducibly (scripts/install-deps --windows)")
    endif()
    # The staged tree is the archive's top directory; entry names start with its name.
    get_filename_component(base ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${base} ${CPACK_TEMPORARY_DIRECTORY}/*)
    list(SORT entries)
    list(JOIN entries "\n" list)
    file(WRITE ${file}.entries "${list}\n")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT epoch STREQUAL "")
        execute_process(COMMAND touch -h -d @${epoch} ${entries} WORKING_DIRECTORY ${base}
                        RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "cannot set the time of the staged files in ${base}")
        endif()
    endif()
    file(REMOVE ${file}.new)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${zip_program} -X -q -9 -@ ${file}.new
                    INPUT_FILE ${file}.entries WORKING_DIRECTORY ${base} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "zip could not write ${file}")
    endif()
    file(RENAME ${file}.new ${file})
    file(REMOVE ${file}.entries)
endfunction()

foreach(package ${CPACK_PACKAGE_FILES})
    if(package MATCHES "\\.deb$")
        zox_normalise_ar_modes(${package})
    elseif(package MATCHES "\\.zip$")
        zox_rewrite_zip(${package})
    endif()
endforeach()
