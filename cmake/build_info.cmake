# Writes the source revision into build_info.cpp, touching it only when the revision changed,
# so a new commit rebuilds one file instead of everything.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "000000000000")
endif()
string(SUBSTRING "${commit}" 0 12 commit)
set(text "// Generated at build time.\nnamespace zr {\nconst char* git_commit() { return \"${commit}\"; }\n}  // namespace zr\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
