# Writes OUT, a header with the version and commit compiled into the zephlin binary; run at every
# build, it rewrites OUT only when the text changes, so an unchanged commit rebuilds nothing.
#   VERSION: the version to show (empty shows as "dev")
#   COMMIT:  the commit to show; when empty, the short hash of SOURCE_DIR's HEAD, with "-dirty"
#            when tracked files differ from it (nothing outside a git checkout)
if(COMMIT STREQUAL "")
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
      OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
      set(COMMIT "")
    else()
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
        OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT changes STREQUAL "")
        string(APPEND COMMIT "-dirty")
      endif()
    endif()
  endif()
endif()
set(text "// Made by cmake/build_info.cmake.\n#define ZEPHLIN_VERSION \"${VERSION}\"\n#define ZEPHLIN_COMMIT \"${COMMIT}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
