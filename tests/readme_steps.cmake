# What the tests that run the README's lines share (include() it).

# The block after "<!-- MARKER -->" in the README file, without its fences.
function(readme_block readme marker result)
  file(READ ${readme} text)
  string(FIND "${text}" "<!-- ${marker} -->" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${readme} has no block marked '${marker}'")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "```" open)
  string(SUBSTRING "${text}" ${open} -1 text)
  string(FIND "${text}" "\n" eol)
  math(EXPR eol "${eol} + 1")
  string(SUBSTRING "${text}" ${eol} -1 text)
  string(FIND "${text}" "```" close)
  string(SUBSTRING "${text}" 0 ${close} text)
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

# run_step(WHAT DIR FOLDER [INPUT FILE] COMMAND ...): runs the command in
# FOLDER, fails the test with its output when it fails, and leaves its
# standard output in step_output.
function(run_step what)
  cmake_parse_arguments(S "" "DIR;INPUT" "COMMAND" ${ARGN})
  set(input_args "")
  if(S_INPUT)
    set(input_args INPUT_FILE ${S_INPUT})
  endif()
  execute_process(COMMAND ${S_COMMAND} ${input_args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${S_DIR})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()
