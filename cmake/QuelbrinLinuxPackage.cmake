# Quelbrin installed like other desktop software on Linux (Debian):
#   bin/quelbrin                                   the application
#   lib/udev/rules.d/60-quelbrin.rules             the unit in update mode belongs to the user at the seat
#   share/applications/<id>.desktop                the menu entry
#   share/icons/hicolor/<N>x<N>/apps/quelbrin.png  its icon, made from resources/icon.png at build time
#   share/metainfo/<id>.metainfo.xml               what software centres list (AppStream)
#   share/man/man1/quelbrin.1.gz                   the manual page
#   share/doc/quelbrin/copyright, changelog.gz     as Debian wants them in every package
#
# `cmake --install` lays that out under CMAKE_INSTALL_PREFIX (/usr/local by default; udev
# reads rules from /usr/local/lib/udev/rules.d as well); CPack makes a .deb of it for /usr
# (`cpack -G DEB`, or scripts/package), whose dependencies dpkg-shlibdeps finds.
#
# Include it once the application's target exists. Another program goes in with one line,
# quelbrin_install_program(<target> <command>), and its page resources/linux/man/<command>.1.

set(QUELBRIN_LINUX_DIR ${PROJECT_SOURCE_DIR}/resources/linux)
set(QUELBRIN_ICON_SIZES 16 22 24 32 48 64 128 256)
# AppStream's component ID, and so the desktop entry's name: software centres match them.
# It must never change once released.
set(QUELBRIN_APP_ID org.quelbrin.Quelbrin)
# Where software centres fetch the screenshots from: docs/screenshots/ as published.
set(QUELBRIN_SCREENSHOTS_URL "https://quelbrin.invalid/screenshots" CACHE STRING
    "Published folder of docs/screenshots/, for the AppStream metadata")

set(linux_dir ${CMAKE_CURRENT_BINARY_DIR}/linux)

# Compressed as Debian wants it: at the highest level, with no name or time in the header.
function(quelbrin_gzip input output)
    add_custom_command(OUTPUT ${output}
        COMMAND gzip -9nc ${input} > ${output}
        DEPENDS ${input}
        COMMENT "Compressing ${output}")
endfunction()

# The icons: tools/resources/hicolor_icons.py scales icon.png down (standard library only).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(icons_dir ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor)
set(icons)
foreach(size IN LISTS QUELBRIN_ICON_SIZES)
    list(APPEND icons ${icons_dir}/${size}x${size}/apps/quelbrin.png)
endforeach()
add_custom_command(OUTPUT ${icons}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/resources/hicolor_icons.py
            ${PROJECT_SOURCE_DIR}/resources/icon.png ${icons_dir} quelbrin ${QUELBRIN_ICON_SIZES}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/icon.png
            ${PROJECT_SOURCE_DIR}/tools/resources/hicolor_icons.py
            ${PROJECT_SOURCE_DIR}/tools/resources/ico.py
            ${PROJECT_SOURCE_DIR}/tools/resources/png.py
    COMMENT "Desktop icons from icon.png"
    VERBATIM)

quelbrin_gzip(${QUELBRIN_LINUX_DIR}/changelog ${linux_dir}/changelog.gz)
add_custom_target(quelbrin_linux_files ALL DEPENDS ${icons} ${linux_dir}/changelog.gz)

# The metadata names every program the package carries, so it is written once all are known:
# when the top directory is done.
function(quelbrin_write_metainfo)
    get_property(commands GLOBAL PROPERTY QUELBRIN_COMMANDS)
    list(TRANSFORM commands REPLACE "(.+)" "<binary>\\1</binary>")
    list(JOIN commands "\n    " QUELBRIN_METAINFO_BINARIES)
    configure_file(${QUELBRIN_LINUX_DIR}/metainfo.xml.in ${linux_dir}/${QUELBRIN_APP_ID}.metainfo.xml @ONLY)
endfunction()
cmake_language(DEFER CALL quelbrin_write_metainfo)

# A program and its manual page. Commands on Linux are named in lower case; a GUI's window
# class stays its target's name (the desktop entry's StartupWMClass matches "Quelbrin").
# install(TARGETS) cannot rename, so the binary is stripped here as it would strip it
# (`cmake --install --strip`, and CPack with CPACK_STRIP_FILES).
function(quelbrin_install_program target command)
    set(page ${QUELBRIN_LINUX_DIR}/man/${command}.1)
    if(NOT EXISTS ${page})
        message(FATAL_ERROR "${command} has no manual page: write resources/linux/man/${command}.1")
    endif()
    set_property(GLOBAL APPEND PROPERTY QUELBRIN_COMMANDS ${command})
    configure_file(${page} ${linux_dir}/man/${command}.1 @ONLY)
    quelbrin_gzip(${linux_dir}/man/${command}.1 ${linux_dir}/man/${command}.1.gz)
    add_custom_target(quelbrin_man_${command} ALL DEPENDS ${linux_dir}/man/${command}.1.gz)

    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION bin RENAME ${command})
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${command}\"
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
    install(FILES ${linux_dir}/man/${command}.1.gz DESTINATION share/man/man1)
endfunction()

quelbrin_install_program(Quelbrin quelbrin)
install(FILES ${QUELBRIN_LINUX_DIR}/60-quelbrin.rules DESTINATION lib/udev/rules.d)
# Installed under the ID's name, which the metadata's launchable names.
install(FILES ${QUELBRIN_LINUX_DIR}/quelbrin.desktop DESTINATION share/applications
        RENAME ${QUELBRIN_APP_ID}.desktop)
install(DIRECTORY ${icons_dir} DESTINATION share/icons)
install(FILES ${linux_dir}/${QUELBRIN_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${QUELBRIN_LINUX_DIR}/copyright ${linux_dir}/changelog.gz DESTINATION share/doc/quelbrin)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelbrin)
set(CPACK_PACKAGE_VERSION ${QUELBRIN_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUELBRIN_CONTACT}")
set(CPACK_PACKAGE_VENDOR "${QUELBRIN_PUBLISHER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for the Varnholt Ostrel and Tarvik compressors")
# Debian wants the extended description in lines of at most 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Quelbrin brings the firmware of the Varnholt Ostrel and Tarvik studio\n"
    "compressors up to date over USB: plug the unit in, follow the short wizard,\n"
    "watch the progress bar. A udev rule gives the unit in its update mode to the\n"
    "user at the seat, so no root is needed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links: found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The ones JUCE opens by name at run time (dlopen), which no tool can find in the binary:
# libXext.so.6 with libX11 for every window, and libXcursor, libXinerama and libXrandr for
# cursors and screens. scripts/test-package checks that every library the running
# application maps comes from a package these dependencies bring.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libxext6, libxcursor1, libxinerama1, libxrandr2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUELBRIN_LINUX_DIR}/postinst ${QUELBRIN_LINUX_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
