# The Debian packages beside sorva-tools, one per install component (included by
# packaging.cmake for the DEB generator):
#   sorva-tools    the programs, as before                       (component tools)
#   libsorva1      the shared library, named by its SONAME       (component library)
#   libsorva-dev   headers, the libsorva.so link, the CMake package and sorva.pc (dev)
#   python3-sorva  the Python module for Debian's python3         (component python)
# A component that this build does not make (no pybind11: no python) is left out.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(zox_components tools)
if(TARGET sorva_shared)
    list(APPEND zox_components library dev)
endif()
if(TARGET sorva_python)
    list(APPEND zox_components python)
endif()
set(CPACK_COMPONENTS_ALL ${zox_components})

set(zox_deb_version ${PROJECT_VERSION})
# Each package's summary is the first line of its component's description: cpack 3.25
# would put CPACK_PACKAGE_DESCRIPTION_SUMMARY in front of every one of them, unless it is
# cpack's own default text.
set(zox_tools_summary "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ZOX_PACKAGE_NAME})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "${zox_tools_summary}\n${CPACK_PACKAGE_DESCRIPTION}")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libsorva${ZOX_SORVA_SOVERSION})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The shlibs file lets dpkg-shlibdeps of packages built against the library find it; any
# later release of the same SONAME serves them. The trigger has the dynamic linker's cache
# renewed once per dpkg run instead of by a script of each package.
# (Written here: cpack's own shlibs switch holds for every package at once.)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/shlibs
     "libsorva ${ZOX_SORVA_SOVERSION} libsorva${ZOX_SORVA_SOVERSION} (>= ${zox_deb_version})\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/shlibs ${PROJECT_SOURCE_DIR}/cmake/sorva/triggers)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "sorva firmware tools library: OTA packages and flash images in process
The library behind quilver, tarvik and zoxtool: it builds, reads, verifies and
unpacks OTA packages, encodes and checks the block-CRC form, plans a partition
configuration and assembles its flash image in memory, byte for byte as the
programs do. This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsorva-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libsorva${ZOX_SORVA_SOVERSION} (= ${zox_deb_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "sorva firmware tools library: development files
The C++ headers (namespace sorva), the link libsorva.so, the CMake package
(find_package(Sorva) gives the target Sorva::sorva) and the pkg-config file
sorva.pc of the library that builds and reads OTA packages and flash images.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-sorva)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is built for one Python minor version (its file name says which).
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${ZOX_PYTHON_VERSION}), python3 (<< ${ZOX_PYTHON_NEXT_VERSION})")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "sorva firmware tools library: Python module
import sorva: build_package, verify, unpack, plan, build_image and the other
jobs of the tool chain as functions that take and return bytes, byte for byte
what quilver and tarvik write.")

# Every package carries the copyright statement in its own documentation directory (the
# changelog is written there when the package is made: cmake/package-staged.cmake);
# sorva-tools has its own (cmake/packaging.cmake). The library's guide goes with the
# headers.
foreach(component library dev python)
    string(TOUPPER ${component} upper)
    if(component IN_LIST zox_components)
        install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright
                DESTINATION share/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
    endif()
endforeach()
if("dev" IN_LIST zox_components)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/library.md
            DESTINATION share/doc/${CPACK_DEBIAN_DEV_PACKAGE_NAME} COMPONENT dev)
endif()
