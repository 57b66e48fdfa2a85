# Runs the resource generator into OUTPUT and compares every file it writes with the
# committed one under RESOURCES.
file(REMOVE_RECURSE ${OUTPUT})
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "generator failed: ${result}")
endif()

file(GLOB_RECURSE generated RELATIVE ${OUTPUT} ${OUTPUT}/*)
list(LENGTH generated count)
if(count LESS 8)
    message(FATAL_ERROR "generator wrote only ${count} files")
endif()
foreach(name IN LISTS generated)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT}/${name} ${RESOURCES}/${name}
        RESULT_VARIABLE different)
    if(different)
        message(FATAL_ERROR "${name} differs from the committed file")
    endif()
endforeach()
message(STATUS "${count} generated files match")
