# The Windows build (cross-built with MinGW-w64, see scripts/build-windows):
#   - every binary carries the C and C++ runtimes, so no MinGW DLL ships;
#   - hidapi is a DLL beside the executable (hidapi.dll), so the simulated unit can
#     stand in for it exactly as LD_PRELOAD lets it on Linux;
#   - the executable's resources are ours, not the ones JUCE generates;
#   - install components lay out what a user copies ("application") and the
#     simulated unit's stand-in DLL ("simunit");
#   - the installer's script (Quelbrin.nsi in the build tree), which installs what the
#     "application" component holds; scripts/build-windows runs makensis on it.
#
# Include it before any target is made; call quelbrin_windows_package() once all exist.
# Another program goes into the zip and the installer with quelbrin_install_program().
# Sets QUELBRIN_HIDAPI_LIBRARY and QUELBRIN_HIDAPI_INCLUDE_DIR.

if(MINGW)
    add_link_options(-static -static-libgcc -static-libstdc++)
endif()

find_path(QUELBRIN_HIDAPI_INCLUDE_DIR hidapi.h PATH_SUFFIXES hidapi REQUIRED)
find_library(QUELBRIN_HIDAPI_IMPORT_LIBRARY NAMES hidapi REQUIRED)
get_filename_component(quelbrin_hidapi_lib_dir "${QUELBRIN_HIDAPI_IMPORT_LIBRARY}" DIRECTORY)
find_file(QUELBRIN_HIDAPI_DLL hidapi.dll
    PATHS "${quelbrin_hidapi_lib_dir}/../bin" "${quelbrin_hidapi_lib_dir}"
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

add_library(hidapi::hidapi SHARED IMPORTED)
set_target_properties(hidapi::hidapi PROPERTIES
    IMPORTED_LOCATION "${QUELBRIN_HIDAPI_DLL}"
    IMPORTED_IMPLIB "${QUELBRIN_HIDAPI_IMPORT_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${QUELBRIN_HIDAPI_INCLUDE_DIR}")
set(QUELBRIN_HIDAPI_LIBRARY hidapi::hidapi)

function(quelbrin_windows_package app)
    # JUCE adds a generated resources.rc (more version entries, no manifest). It stays a
    # source, so it is still generated, but ours is the one compiled in.
    get_target_property(generated_dir ${app} JUCE_GENERATED_SOURCES_DIRECTORY)
    set_source_files_properties("${generated_dir}/resources.rc"
        TARGET_DIRECTORY ${app}
        PROPERTIES HEADER_FILE_ONLY TRUE)
    set(QUELBRIN_WINDOWS_RESOURCES "${PROJECT_SOURCE_DIR}/resources/windows")
    configure_file("${QUELBRIN_WINDOWS_RESOURCES}/Quelbrin.rc.in" "${PROJECT_BINARY_DIR}/Quelbrin.rc" @ONLY)
    target_sources(${app} PRIVATE "${PROJECT_BINARY_DIR}/Quelbrin.rc")

    install(TARGETS ${app} RUNTIME DESTINATION . COMPONENT application)
    install(IMPORTED_RUNTIME_ARTIFACTS hidapi::hidapi RUNTIME DESTINATION . COMPONENT application)

    string(SUBSTRING "${QUELBRIN_RELEASE_DATE}" 0 4 QUELBRIN_RELEASE_YEAR)
    configure_file("${QUELBRIN_WINDOWS_RESOURCES}/Quelbrin.nsi.in" "${PROJECT_BINARY_DIR}/Quelbrin.nsi" @ONLY)

    add_custom_target(quelbrin_windows)
    add_dependencies(quelbrin_windows ${app})

    if(TARGET quelbrin_simunit)
        # Named hidapi.dll (simulator/CMakeLists.txt): it replaces the real one under Wine.
        install(TARGETS quelbrin_simunit
            RUNTIME DESTINATION . COMPONENT simunit EXCLUDE_FROM_ALL
            ARCHIVE DESTINATION lib COMPONENT simunit-development EXCLUDE_FROM_ALL)
        add_dependencies(quelbrin_windows quelbrin_simunit)
    endif()
endfunction()

# Another program beside Quelbrin.exe, as <command>.exe, in the zip and the installer. The
# same call on Linux puts it in the .deb (cmake/QuelbrinLinuxPackage.cmake).
function(quelbrin_install_program target command)
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION . RENAME ${command}.exe COMPONENT application)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${command}.exe\"
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT application)
    add_dependencies(quelbrin_windows ${target})
endfunction()
