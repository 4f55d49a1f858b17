# Writes OUT with the build revision from `git describe --always --dirty`,
# touching it only when the revision changed so that nothing rebuilds needlessly.
execute_process(COMMAND git describe --always --dirty
                WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(text "#include <string>\nnamespace vo { extern const std::string git_revision; const std::string git_revision = \"${rev}\"; }\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
