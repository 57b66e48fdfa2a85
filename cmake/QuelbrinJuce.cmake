# The JUCE modules are compiled once into static libraries; our own targets link
# those instead of the modules, so no module source is compiled twice.
#
#   quelbrin_juce_core  juce_core alone: enough for the codec, the HEX reader and their tests
#   quelbrin_juce_events juce_core and juce_events: the connection and the command line
#   quelbrin_juce_gui   the GUI modules (juce_core included) for the application and GUI tests
#
# Never link two of them into one executable.

set(QUELBRIN_JUCE_DEFINITIONS
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1)

function(quelbrin_add_juce_library target)
    add_library(${target} STATIC)
    target_link_libraries(${target}
        PRIVATE ${ARGN}
        PUBLIC juce::juce_recommended_config_flags)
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

quelbrin_add_juce_library(quelbrin_juce_core juce::juce_core)
quelbrin_add_juce_library(quelbrin_juce_events juce::juce_events)
quelbrin_add_juce_library(quelbrin_juce_gui juce::juce_gui_basics)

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
    target_link_libraries(quelbrin_juce_events PUBLIC ZLIB::ZLIB)
    target_link_libraries(quelbrin_juce_gui PUBLIC PNG::PNG JPEG::JPEG ZLIB::ZLIB)
    # See the header for why JUCE needs a wrapper around <jpeglib.h>.
    target_include_directories(quelbrin_juce_gui BEFORE PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mingw)
endif()
