# Quelbrin installed like other desktop software on Linux (Debian):
#   bin/quelbrin                                   the application
#   lib/udev/rules.d/60-quelbrin.rules             the unit in update mode belongs to the user at the seat
#   share/applications/quelbrin.desktop            the menu entry
#   share/icons/hicolor/<N>x<N>/apps/quelbrin.png  its icon, made from resources/icon.png at build time
#
# `cmake --install` lays that out under CMAKE_INSTALL_PREFIX (/usr/local by default; udev
# reads rules from /usr/local/lib/udev/rules.d as well); CPack makes a .deb of it for /usr
# (`cpack -G DEB`, or scripts/package), whose dependencies dpkg-shlibdeps finds.
#
# Include it once the application's target exists.

set(QUELBRIN_LINUX_DIR ${PROJECT_SOURCE_DIR}/resources/linux)
set(QUELBRIN_ICON_SIZES 16 22 24 32 48 64 128 256)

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
add_custom_target(quelbrin_desktop_icons ALL DEPENDS ${icons})

# The binary goes in lower case, as commands on Linux are named; its window class stays
# "Quelbrin" (the application's name), which the desktop entry's StartupWMClass matches.
# install(TARGETS) cannot rename, so the binary is stripped here as it would strip it
# (`cmake --install --strip`, and CPack with CPACK_STRIP_FILES).
install(PROGRAMS $<TARGET_FILE:Quelbrin> DESTINATION bin RENAME quelbrin)
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/quelbrin\"
                    COMMAND_ERROR_IS_FATAL ANY)
endif()")
install(FILES ${QUELBRIN_LINUX_DIR}/60-quelbrin.rules DESTINATION lib/udev/rules.d)
install(FILES ${QUELBRIN_LINUX_DIR}/quelbrin.desktop DESTINATION share/applications)
install(DIRECTORY ${icons_dir} DESTINATION share/icons)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelbrin)
set(CPACK_PACKAGE_VERSION ${QUELBRIN_VERSION})
set(CPACK_PACKAGE_CONTACT "Quelbrin developers <dev@quelbrin.invalid>")
set(CPACK_PACKAGE_VENDOR "Quelbrin")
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
