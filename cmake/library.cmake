# The sorva library as other projects use it: a shared library with a SONAME on Linux that
# exports the public API alone, a static library on Windows (for MinGW users), the public
# headers, a CMake package (find_package(Sorva) -> Sorva::sorva) and a pkg-config file.
#
# zox_sorva_library(TARGET) is called where the static library TARGET is defined
# (lib/api). TARGET stays what the programs, the tests and the Python module link; this
# file adds the rest around it.
include_guard(GLOBAL)

# The library's own version: SOVERSION is its ABI, raised whenever a public type changes
# its layout or a function goes away. The Debian packages carry the project's version.
set(ZOX_SORVA_VERSION 1.0.0)
set(ZOX_SORVA_SOVERSION 1)

# Where the library goes below the install prefix: Debian's multiarch directory on a
# Debian host, plain lib elsewhere.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT WIN32)
    set(ZOX_SORVA_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
    set(ZOX_SORVA_LIBDIR lib)
endif()

# Makes TARGET and every static library it links, however indirectly, position
# independent (they go into a shared object) with hidden visibility: what the library
# exports is what the public headers mark SORVA_API, nothing of its internals.
function(zox_hide_internals target)
    zox_static_closure(${target} libs)
    foreach(lib IN LISTS libs)
        set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON
                              CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    endforeach()
endfunction()

# The static libraries TARGET needs, in link order (TARGET first): those zox_hide_internals
# builds for the shared object, and those the Windows package's one archive carries.
function(zox_static_closure target out)
    set(result "")
    set(queue ${target})
    while(queue)
        list(POP_FRONT queue t)
        if(NOT TARGET ${t} OR t IN_LIST result)
            continue()
        endif()
        get_target_property(type ${t} TYPE)
        get_target_property(imported ${t} IMPORTED)
        if(imported)
            continue()
        endif()
        if(type STREQUAL "STATIC_LIBRARY")
            list(APPEND result ${t})
            get_target_property(deps ${t} LINK_LIBRARIES)
        elseif(type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
        else()
            continue()
        endif()
        foreach(dep IN LISTS deps)
            if(TARGET "${dep}")
                list(APPEND queue ${dep})
            endif()
        endforeach()
    endwhile()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

function(zox_sorva_library target)
    zox_hide_internals(${target})
    # The headers use C++20 (std::span): whoever includes them compiles as C++20 at least.
    target_compile_features(${target} PUBLIC cxx_std_20)
    if(ZOX_FUZZ)
        # A fuzzing build makes the fuzz targets; nothing of it is installed.
        return()
    endif()
    set(gen ${PROJECT_BINARY_DIR}/sorva-package)
    set(headers_dir ${PROJECT_SOURCE_DIR}/include/sorva)

    if(WIN32)
        # One archive holding the library and every internal module it needs, so that a
        # MinGW user links -lsorva and nothing else.
        zox_static_closure(${target} parts)
        set(archive ${PROJECT_BINARY_DIR}/sorva-package/libsorva.a)
        set(script "create ${archive}\n")
        foreach(part IN LISTS parts)
            string(APPEND script "addlib $<TARGET_FILE:${part}>\n")
        endforeach()
        string(APPEND script "save\nend\n")
        file(GENERATE OUTPUT ${gen}/libsorva.mri CONTENT "${script}")
        set(part_files "")
        foreach(part IN LISTS parts)
            list(APPEND part_files $<TARGET_FILE:${part}>)
        endforeach()
        add_custom_command(OUTPUT ${archive}
            COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
            COMMAND ${CMAKE_AR} -M < ${gen}/libsorva.mri
            COMMAND ${CMAKE_RANLIB} ${archive}
            # As the programs in the package are stripped: without debug information.
            COMMAND ${CMAKE_STRIP} --strip-debug ${archive}
            DEPENDS ${parts} ${part_files} ${gen}/libsorva.mri
            COMMENT "Combining the sorva library into one archive"
            VERBATIM)
        add_custom_target(sorva_archive ALL DEPENDS ${archive})
        if(SORVA_INSTALL)
            install(FILES ${archive} DESTINATION ${ZOX_SORVA_LIBDIR} COMPONENT dev)
        endif()
        # In a parent's tree the static library links its modules itself.
        set(in_tree ${target})
        set(SORVA_LIBRARY_TYPE STATIC)
        set(SORVA_LIBRARY_FILE libsorva.a)
        # SHA-256 comes from the system's CNG library.
        set(SORVA_PC_LIBS_PRIVATE "-lbcrypt -lstdc++")
        set(SORVA_INTERFACE_LIBS bcrypt)
    else()
        # The shared library holds the whole static one; its own file carries no code.
        file(WRITE ${gen}/sorva_shared.cc
             "// The shared sorva library: everything comes from the static library it holds.\n")
        add_library(sorva_shared SHARED ${gen}/sorva_shared.cc)
        target_link_libraries(sorva_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
        set_target_properties(sorva_shared PROPERTIES
            OUTPUT_NAME sorva
            VERSION ${ZOX_SORVA_VERSION}
            SOVERSION ${ZOX_SORVA_SOVERSION}
            LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
            CXX_VISIBILITY_PRESET hidden
            VISIBILITY_INLINES_HIDDEN ON)
        # The version script is the second lock on the door: only names in namespace sorva
        # (and the type information of its exception) leave the library, whatever a
        # template instantiation or a static archive would otherwise export.
        target_link_options(sorva_shared PRIVATE
            -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/sorva/libsorva.map)
        set_property(TARGET sorva_shared APPEND PROPERTY LINK_DEPENDS
                     ${PROJECT_SOURCE_DIR}/cmake/sorva/libsorva.map)
        if(NOT ZOX_SANITIZE AND NOT ZOX_TSAN AND NOT ZOX_FUZZ)
            # Every symbol resolved at link time: a library that needs its user to supply
            # something is broken. (Sanitizer runtimes live in the program, hence the
            # exception.)
            target_link_options(sorva_shared PRIVATE -Wl,--no-undefined)
        endif()
        # What Sorva::sorva of the installed package gives, in a parent's tree as well.
        target_include_directories(sorva_shared INTERFACE
                                   $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
        target_compile_features(sorva_shared INTERFACE cxx_std_20)
        if(SORVA_INSTALL)
            install(TARGETS sorva_shared
                    LIBRARY DESTINATION ${ZOX_SORVA_LIBDIR} COMPONENT library NAMELINK_SKIP)
            install(TARGETS sorva_shared
                    LIBRARY DESTINATION ${ZOX_SORVA_LIBDIR} COMPONENT dev NAMELINK_ONLY)
        endif()
        set(in_tree sorva_shared)
        set(SORVA_LIBRARY_TYPE SHARED)
        set(SORVA_LIBRARY_FILE libsorva.so)
        set(SORVA_PC_LIBS_PRIVATE "")
        set(SORVA_INTERFACE_LIBS "")
    endif()

    # A project that adds this tree (add_subdirectory, FetchContent) links the same name as
    # one that finds the installed package.
    add_library(Sorva::sorva ALIAS ${in_tree})
    if(NOT SORVA_INSTALL)
        return()
    endif()

    install(DIRECTORY ${headers_dir} DESTINATION include COMPONENT dev
            FILES_MATCHING PATTERN "*.h")

    # The CMake package and the pkg-config file find everything relative to themselves, so
    # the installed tree works below any prefix (and in a DESTDIR staging root).
    include(CMakePackageConfigHelpers)
    set(SORVA_VERSION ${ZOX_SORVA_VERSION})
    set(SORVA_LIBDIR ${ZOX_SORVA_LIBDIR})
    set(SORVA_SONAME libsorva.so.${ZOX_SORVA_SOVERSION})
    # From <libdir>/pkgconfig and <libdir>/cmake/Sorva back up to the prefix.
    string(REGEX REPLACE "[^/]+" ".." up ${ZOX_SORVA_LIBDIR})
    set(SORVA_PC_UP ${up}/..)
    set(SORVA_CMAKE_UP ${up}/../..)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/sorva/SorvaConfig.cmake.in
                   ${gen}/SorvaConfig.cmake @ONLY)
    write_basic_package_version_file(${gen}/SorvaConfigVersion.cmake
                                     VERSION ${ZOX_SORVA_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${gen}/SorvaConfig.cmake ${gen}/SorvaConfigVersion.cmake
            DESTINATION ${ZOX_SORVA_LIBDIR}/cmake/Sorva COMPONENT dev)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/sorva/sorva.pc.in ${gen}/sorva.pc @ONLY)
    install(FILES ${gen}/sorva.pc DESTINATION ${ZOX_SORVA_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
