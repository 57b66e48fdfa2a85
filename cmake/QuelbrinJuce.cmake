# The JUCE modules are compiled once each, into three static libraries stacked one on the
# next; our own targets link those instead of the modules.
#
#   quelbrin_juce_core   juce_core: enough for the codec, the HEX reader and their tests
#   quelbrin_juce_events juce_events, on quelbrin_juce_core: the connection and the command line
#   quelbrin_juce_gui    the GUI modules, on quelbrin_juce_events: the application and GUI tests

# An AddressSanitizer build may link the modules as another build folder of the same tree
# compiled them (scripts/test hands it the release folder's): they are the slowest part of
# every build, AddressSanitizer works with uninstrumented libraries, and the UB checks are for
# our own code only. ThreadSanitizer needs the framework instrumented, so it compiles its own.
set(QUELBRIN_JUCE_FROM "" CACHE PATH
    "A configured and built folder whose JUCE libraries to link instead of compiling them")
if(QUELBRIN_JUCE_FROM AND NOT QUELBRIN_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "QUELBRIN_JUCE_FROM is for AddressSanitizer builds only")
endif()

set(QUELBRIN_JUCE_DEFINITIONS
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1)

# quelbrin_add_juce_library(<target> <module> [ON <library beneath>])
# A JUCE module target brings the sources of every module it depends on. Those the library
# beneath already compiles are made header-only here; as that is a property of the calling
# folder, each library above the first is added from a folder of its own (cmake/juce/).
function(quelbrin_add_juce_library target module)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "ON" "")
    add_library(${target} STATIC)
    target_link_libraries(${target}
        PRIVATE ${module}
        PUBLIC juce::juce_recommended_config_flags)

    get_target_property(compiled ${module} INTERFACE_JUCE_MODULE_SOURCES)
    if(arg_ON)
        get_target_property(beneath ${arg_ON} QUELBRIN_JUCE_SOURCES)
        set_source_files_properties(${beneath} PROPERTIES HEADER_FILE_ONLY TRUE)
        target_link_libraries(${target} PUBLIC ${arg_ON})
        list(APPEND compiled ${beneath})
    endif()
    set_target_properties(${target} PROPERTIES QUELBRIN_JUCE_SOURCES "${compiled}")

    if(QUELBRIN_JUCE_FROM)
        file(RELATIVE_PATH folder ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
        set(archive ${QUELBRIN_JUCE_FROM}/${folder}/${CMAKE_STATIC_LIBRARY_PREFIX}${target}${CMAKE_STATIC_LIBRARY_SUFFIX})
        if(NOT EXISTS ${archive})
            message(FATAL_ERROR "${archive} is missing: build ${QUELBRIN_JUCE_FROM} first")
        endif()
        set_source_files_properties(${compiled} PROPERTIES HEADER_FILE_ONLY TRUE)
        # The archive stands where the module's objects would; an empty unit keeps the library.
        target_sources(${target} PRIVATE ${QUELBRIN_JUCE_EMPTY_SOURCE})
        target_link_libraries(${target} PUBLIC ${archive})
    endif()

    target_compile_definitions(${target}
        PUBLIC ${QUELBRIN_JUCE_DEFINITIONS}
        INTERFACE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    target_include_directories(${target}
        INTERFACE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE TRUE
        VISIBILITY_INLINES_HIDDEN TRUE
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden)
endfunction()

set(QUELBRIN_JUCE_EMPTY_SOURCE ${CMAKE_BINARY_DIR}/juce/empty.cpp)
if(QUELBRIN_JUCE_FROM AND NOT EXISTS ${QUELBRIN_JUCE_EMPTY_SOURCE})
    file(WRITE ${QUELBRIN_JUCE_EMPTY_SOURCE} "// The framework's objects come from another build folder.\n")
endif()

quelbrin_add_juce_library(quelbrin_juce_core juce::juce_core)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/juce/events ${CMAKE_BINARY_DIR}/juce/events)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/juce/gui ${CMAKE_BINARY_DIR}/juce/gui)

# Debian's JUCE decodes images with the system's libpng and libjpeg; JUCE hands them only to
# its own app targets, so our library carries them for whoever links it.
if(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    target_link_libraries(quelbrin_juce_gui PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()

# Our own code: strict warnings, applied to our targets only.
add_library(quelbrin_warnings INTERFACE)
if(MSVC)
    target_compile_options(quelbrin_warnings INTERFACE /W4)
else()
    target_compile_options(quelbrin_warnings INTERFACE -Wall -Wextra)
endif()

# Debian's JUCE leaves out its bundled zlib, libpng and libjpeg (it forces
# JUCE_INCLUDE_*_CODE to 0), so Windows builds link cross-built ones, statically.
if(WIN32)
    set(ZLIB_USE_STATIC_LIBS ON)
    find_package(ZLIB REQUIRED)
    find_package(PNG REQUIRED)
    find_package(JPEG REQUIRED)
    target_link_libraries(quelbrin_juce_core PUBLIC ZLIB::ZLIB)
    target_link_libraries(quelbrin_juce_gui PUBLIC PNG::PNG JPEG::JPEG)
    # See the header for why JUCE needs a wrapper around <jpeglib.h>.
    target_include_directories(quelbrin_juce_gui BEFORE PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mingw)
endif()
