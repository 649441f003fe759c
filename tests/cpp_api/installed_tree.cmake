# Installs the build into a fresh prefix, builds the README's C++ example
# (examples/cmake_consumer, whose files the README shows) against it, and runs
# it from a folder of its own. Arguments: BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(app ${WORK_DIR}/app)
set(run ${WORK_DIR}/run)
file(MAKE_DIRECTORY ${app} ${run})

include(${CMAKE_CURRENT_LIST_DIR}/../readme_steps.cmake)

run_step("cmake --install" DIR ${run} COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component cpp)
foreach(f include/wavedenoise/wavedenoise.hpp lib/libwdhost.so lib/wavedenoise.so
          lib/cmake/wavedenoise/wavedenoiseConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the installed tree lacks ${f}")
  endif()
endforeach()

# The README shows the example's files as they are.
readme_block(${SOURCE_DIR}/README.md "cmake example" cmake_lines)
readme_block(${SOURCE_DIR}/README.md "cpp example" cpp_source)
file(READ ${SOURCE_DIR}/examples/cmake_consumer/CMakeLists.txt cmake_file)
file(READ ${SOURCE_DIR}/examples/cmake_consumer/app.cpp cpp_file)
if(NOT cmake_lines STREQUAL cmake_file OR NOT cpp_source STREQUAL cpp_file)
  message(FATAL_ERROR "the README's CMake and C++ blocks differ from examples/cmake_consumer/")
endif()
file(COPY ${SOURCE_DIR}/examples/cmake_consumer/ DESTINATION ${app})

run_step("configuring the example" DIR ${run} COMMAND ${CMAKE_COMMAND} -S ${app} -B ${app}/build -G ${GENERATOR}
         -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run_step("building the example" DIR ${run} COMMAND ${CMAKE_COMMAND} --build ${app}/build)
# No variable points at the library: it is found beside the host library.
run_step("running the example" DIR ${run} COMMAND ${CMAKE_COMMAND} -E env --unset=WAVEDENOISE_LIBRARY --unset=LD_LIBRARY_PATH
         ${app}/build/app)
if(NOT step_output MATCHES "^64 x 80, [1-3] level\\(s\\) chosen, touint\\(300.4\\) = 255\n$")
  message(FATAL_ERROR "the example printed '${step_output}'")
endif()
if(NOT EXISTS ${run}/run7/minimiza2.mat)
  message(FATAL_ERROR "the example's workdir run7 holds no exchange file")
endif()
file(GLOB left ${run}/*)
if(NOT left STREQUAL "${run}/run7")
  message(FATAL_ERROR "the example left ${left} in its folder")
endif()
