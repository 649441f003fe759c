# Installs the whole build into a fresh prefix and runs the tool from there,
# with nothing pointing at the build: it must find the host library and the
# library file inside the prefix. Arguments: BUILD_DIR, WORK_DIR, OCTAVE (the
# Octave adapters were built; may be empty).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(run ${WORK_DIR}/run)
file(MAKE_DIRECTORY ${run})

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err WORKING_DIRECTORY ${run})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

run_step("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(expected bin/wavedenoise lib/wavedenoise.so lib/libwdhost.so include/wavedenoise/wavedenoise.hpp)
if(OCTAVE)
  list(APPEND expected share/wavedenoise/octave/wavedenoise.mex share/wavedenoise/octave/wavedenoise.so)
endif()
foreach(f ${expected})
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the installed tree lacks ${f}")
  endif()
endforeach()

set(tool ${CMAKE_COMMAND} -E env --unset=WAVEDENOISE_LIBRARY --unset=LD_LIBRARY_PATH ${prefix}/bin/wavedenoise)
run_step("wavedenoise info" ${tool} info)
if(NOT step_output MATCHES "library: ${prefix}/lib/wavedenoise.so")
  message(FATAL_ERROR "the installed tool loaded another library file:\n${step_output}")
endif()
run_step("wavedenoise sample" ${tool} sample noisy.png --clean clean.png --sigma 20 --size 64)
run_step("wavedenoise denoise" ${tool} denoise noisy.png -o out.png --reference clean.png)
if(NOT step_output MATCHES "result: +PSNR" OR NOT EXISTS ${run}/out.png)
  message(FATAL_ERROR "the installed tool did not denoise:\n${step_output}")
endif()
