# The README's lines as a new user runs them: a copy of the source tree,
# tools/demo.sh in it (the README's first command after tools/setup.sh), then
# from the top of that tree the Octave lines, the Python command with the
# Python lines, and the install and CMake consumer lines, each as written.
# Arguments: SOURCE_DIR, WORK_DIR, OCTAVE (empty without Octave).
file(REMOVE_RECURSE ${WORK_DIR})
set(tree ${WORK_DIR}/tree)
file(MAKE_DIRECTORY ${tree} ${WORK_DIR}/home)

# The sources, without build folders or the demo's output.
file(GLOB entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(e ${entries})
  if(e MATCHES "^(build.*|out|\\.git)$")
    continue()
  endif()
  file(COPY ${SOURCE_DIR}/${e} DESTINATION ${tree})
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/readme_steps.cmake)

run_step("tools/demo.sh" DIR ${tree} COMMAND sh tools/demo.sh)
if(NOT step_output MATCHES "result: out/denoised.png")
  message(FATAL_ERROR "tools/demo.sh printed:\n${step_output}")
endif()

if(OCTAVE)
  readme_block(${tree}/README.md "octave example" octave_lines)
  file(WRITE ${tree}/readme_lines.m "${octave_lines}\nassert(isa(y, 'uint8') && isequal(size(y), size(x)));\n")
  run_step("the README's Octave lines" DIR ${tree} COMMAND ${OCTAVE} --no-gui --norc --no-history readme_lines.m)
  file(REMOVE ${tree}/readme_lines.m)
endif()

# The Python command: VAR=value words, then the program, with the Python
# lines typed into it.
readme_block(${tree}/README.md "python command" python_command)
readme_block(${tree}/README.md "python example" python_lines)
file(WRITE ${WORK_DIR}/python_lines.py "${python_lines}")
string(STRIP "${python_command}" python_command)
separate_arguments(words UNIX_COMMAND "${python_command}")
run_step("the README's Python lines" DIR ${tree} COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${words}
         INPUT ${WORK_DIR}/python_lines.py)
if(NOT step_output STREQUAL "uint8 float64 (64, 80) (64, 80, 4)\n")
  message(FATAL_ERROR "the README's Python lines printed '${step_output}'")
endif()

# The install and CMake consumer lines, by the shell, with a home of their own.
readme_block(${tree}/README.md "install commands" install_lines)
file(WRITE ${WORK_DIR}/install_lines.sh "set -e\n${install_lines}")
run_step("the README's install lines" DIR ${tree} COMMAND ${CMAKE_COMMAND} -E env HOME=${WORK_DIR}/home
         --unset=WAVEDENOISE_LIBRARY --unset=LD_LIBRARY_PATH sh ${WORK_DIR}/install_lines.sh)
if(NOT step_output MATCHES "64 x 80, [1-3] level\\(s\\) chosen, touint\\(300.4\\) = 255\n$")
  message(FATAL_ERROR "the README's install lines printed:\n${step_output}")
endif()
foreach(f bin/wavedenoise lib/wavedenoise.so include/wavedenoise/wavedenoise.hpp include/wavedenoise/options.hpp)
  if(NOT EXISTS ${WORK_DIR}/home/wavedenoise/${f})
    message(FATAL_ERROR "the README's install line left out ${f}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
