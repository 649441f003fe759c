# Runs the README's Octave lines as a user does right after tools/demo.sh:
# from the top of a tree whose build/bin holds the adapters and whose out/
# holds the demo's noisy sample. Arguments: SOURCE_DIR, BUILD_DIR, WORK_DIR,
# OCTAVE, TOOL.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/out)
file(CREATE_LINK ${BUILD_DIR} ${WORK_DIR}/build SYMBOLIC)
execute_process(COMMAND ${TOOL} sample out/noisy.png --clean out/clean.png --sigma 20 WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "making the demo's sample failed")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../readme_steps.cmake)
readme_block(${SOURCE_DIR}/README.md "octave example" lines)
file(WRITE ${WORK_DIR}/readme_lines.m "${lines}\nassert(isa(y, 'uint8') && isequal(size(y), size(x)));\nassert(size(ca, 3) == 4);\n")

execute_process(COMMAND ${OCTAVE} --no-gui --norc --no-history readme_lines.m
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's Octave lines failed (${rc}):\n${out}\n${err}")
endif()
