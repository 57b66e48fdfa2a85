# Include roots that expose one folder each.
#
# Headers are included by their place in the tree ("wizard/MainContentComponent.h"), but the
# tree's root is no include path: each target publishes a root of its own that holds only a
# link to its folder. A file can therefore include another folder's headers only when its
# target links that folder's target, and a new include against the direction of the target
# graph fails to compile.

# quelbrin_expose_folder(target): publishes the calling folder under its path in the tree.
function(quelbrin_expose_folder target)
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    set(root "${PROJECT_BINARY_DIR}/include/${target}")
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${folder}" SYMBOLIC COPY_ON_ERROR)
    target_include_directories(${target} PUBLIC "${root}")
endfunction()

# Compiles against the JUCE modules of `juce_target` (quelbrin_juce_core or quelbrin_juce_gui)
# without linking them: whoever links the result picks the JUCE library (and with it those
# beneath) for the whole executable.
function(quelbrin_use_juce_headers target visibility juce_target)
    target_include_directories(${target} ${visibility}
        $<TARGET_PROPERTY:${juce_target},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} ${visibility}
        $<TARGET_PROPERTY:${juce_target},INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
