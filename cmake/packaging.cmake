# Install rules and release packages.
#
#   cd BUILD && cpack --config packaging/CPackConfig.cmake
#
# writes BUILD/packages/sorva-tools_<version>_<arch>.deb in a Linux build and
# BUILD/packages/sorva-tools-<version>-win64.zip in the Windows cross build.
#
# tarvik starts quilver and encrypt from the directory that holds its own program file, so
# the programs always stay together. The Debian package puts all of them in one private
# directory, /usr/lib/sorva-tools, and links the user-facing commands into /usr/bin;
# tarvik finds its own directory through /proc/self/exe, which resolves the link. The
# Windows archive holds the .exe programs side by side in its top directory.

set(ZOX_PACKAGE_NAME sorva-tools)
set(ZOX_EXAMPLE_BUILD_DIR ${PROJECT_BINARY_DIR}/examples)

set(zox_programs quilver tarvik encrypt zoxtool)

if(WIN32)
    set(zox_program_dir .)
    set(zox_doc_dir .)
else()
    set(zox_program_dir lib/${ZOX_PACKAGE_NAME})
    set(zox_doc_dir share/doc/${ZOX_PACKAGE_NAME})
endif()

install(TARGETS ${zox_programs} RUNTIME DESTINATION ${zox_program_dir} COMPONENT tools)

if(NOT WIN32)
    # Relative links, so the tree also works below a prefix other than /usr. encrypt is a
    # companion tool with a very general name; it stays in the private directory.
    set(zox_link_dir ${PROJECT_BINARY_DIR}/package-links)
    file(MAKE_DIRECTORY ${zox_link_dir})
    foreach(prog tarvik quilver zoxtool)
        get_target_property(file_name ${prog} OUTPUT_NAME)
        if(NOT file_name)
            set(file_name ${prog})
        endif()
        file(CREATE_LINK ../${zox_program_dir}/${file_name} ${zox_link_dir}/${file_name} SYMBOLIC)
        install(FILES ${zox_link_dir}/${file_name} DESTINATION bin COMPONENT tools)
    endforeach()
endif()

# NEWS.md: what changed for users, one entry per visible change.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/NEWS.md
        DESTINATION ${zox_doc_dir} COMPONENT tools)
# zoxtool's JSON contract, for the scripts that read its --json output.
install(FILES ${PROJECT_SOURCE_DIR}/docs/zoxtool-json.md ${PROJECT_SOURCE_DIR}/docs/zoxtool.schema.json
        DESTINATION ${zox_doc_dir} COMPONENT tools)
# The configuration's JSON Schema, for editors and the scripts that write configurations.
install(FILES ${PROJECT_SOURCE_DIR}/docs/config.schema.json DESTINATION ${zox_doc_dir}
        COMPONENT tools)

if(NOT WIN32)
    # What a Debian user expects beside the commands: the manual pages (built by docs/,
    # already gzip-compressed), bash completion, and the copyright statement.
    if(ZOX_MAN_PAGES)
        install(FILES ${ZOX_MAN_PAGES} DESTINATION share/man/man1 COMPONENT tools)
    endif()
    if(ZOX_MAN5_PAGES)
        install(FILES ${ZOX_MAN5_PAGES} DESTINATION share/man/man5 COMPONENT tools)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/completion/zoxtool ${PROJECT_SOURCE_DIR}/completion/quilver-x64
                  ${PROJECT_SOURCE_DIR}/completion/tarvik
            DESTINATION share/bash-completion/completions COMPONENT tools)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright DESTINATION ${zox_doc_dir} COMPONENT tools)
    if(ZOX_STATIC_PROGRAMS)
        # Static on purpose (CMakeLists.txt, zox_program): the override says why to lintian.
        install(FILES ${PROJECT_SOURCE_DIR}/cmake/sorva/lintian-overrides
                DESTINATION share/lintian/overrides RENAME ${ZOX_PACKAGE_NAME} COMPONENT tools)
    endif()
endif()

# The example: its configuration and the firmware files the build writes for it. In the
# packages they carry the package's time stamp, like every file, so tarvik makes the same
# flash image from an installed example everywhere.
install(FILES ${PROJECT_SOURCE_DIR}/examples/config.json
        DESTINATION ${zox_doc_dir}/examples COMPONENT tools)
if(TARGET example_firmware)
    install(DIRECTORY ${ZOX_EXAMPLE_BUILD_DIR}/fw/ DESTINATION ${zox_doc_dir}/examples/fw
            COMPONENT tools PATTERN ".stamp" EXCLUDE)
endif()

# The CPack configuration is written below packaging/, not to the top of the build tree:
# a CPackConfig.cmake there makes CMake reserve the target name "package", which names
# quilver's package library. Hence: cpack --config BUILD/packaging/CPackConfig.cmake.
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackSourceConfig.cmake)

set(CPACK_PACKAGE_NAME ${ZOX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "sorva")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "quilver builds OTA package files from firmware binaries, optionally
QuickLZ-compressed and AES-256-CBC encrypted. tarvik assembles a flash image
with block-CRC partitions from a JSON partition configuration, running quilver
and encrypt beside it. zoxtool reads packages and flash images back: it
verifies and unpacks them and plans a layout.")
set(CPACK_PACKAGE_CONTACT "sorva firmware tools maintainers <tools@sorva.invalid>")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_OUTPUT_FILE_PREFIX packages)
# Every component: the programs (tools), the library (library, dev) and the Python module
# (python). The Debian packages are one per component; the Windows archive holds them all.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")

# Two package builds of one commit give the same bytes: every time stamp is the last
# commit's (package-config.cmake), the staged files get fixed permissions whatever the
# builder's umask (package-staged.cmake), and what cpack still takes from the builder is
# removed from the written package (package-written.cmake). The DEB generator itself
# sorts its entries and records root as every file's owner.
find_package(Git QUIET)
set(CPACK_ZOX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_ZOX_GIT "${GIT_EXECUTABLE}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-config.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-staged.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-written.cmake)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/;/build[^/]*/")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME ${ZOX_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Depends: worked out from the programs' shared libraries (dpkg-shlibdeps).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    include(${PROJECT_SOURCE_DIR}/cmake/packaging-library.cmake)
endif()

include(CPack)
