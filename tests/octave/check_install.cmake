# Installs the octave component of BUILD_DIR below PREFIX, then runs Octave
# with only the installed folder on its path.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component octave --prefix ${PREFIX}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing the octave component failed")
endif()
set(dir ${PREFIX}/share/wavedenoise/octave)
foreach(f wavedenoise.so libwdhost.so libwdoctave.so touint.mex wavedenoise.mex touint.m wavedenoise.m)
  if(NOT EXISTS ${dir}/${f})
    message(FATAL_ERROR "${f} is not in the installed folder")
  endif()
endforeach()
execute_process(
  COMMAND ${OCTAVE} --no-gui --norc --no-history --eval
    "addpath('${dir}'); y = touint([-1 2.6 300]); assert(y, uint8([0 3 255])); assert(strncmp(which('touint'), '${dir}', numel('${dir}'))); t = evalc('help touint'); assert(! isempty(strfind(t, 'TOUINT')));"
  WORKING_DIRECTORY ${PREFIX}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed folder does not work in Octave")
endif()
