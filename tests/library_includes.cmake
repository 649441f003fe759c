# The library is compiled against the host contract alone: its sources may
# include host/ and frame/ headers, their own module headers and the standard
# library, nothing of the stand-in host or the platform.
file(GLOB sources ${SOURCE_DIR}/library/frame/* ${SOURCE_DIR}/library/transform/* ${SOURCE_DIR}/library/denoise/*)
set(bad "")
foreach(f ${sources})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "\"(host|frame|transform|denoise)/[^\"]+\"" OR line MATCHES "<[a-z_]+>")
      continue()
    endif()
    list(APPEND bad "${f}: ${line}")
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "library sources include outside the host contract:\n${bad}")
endif()
