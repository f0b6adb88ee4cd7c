# Run at build time (cmake -P): writes the commit the sources were built from into a header,
# touching it only when the text changes so nothing rebuilds needlessly. Outside a git
# checkout (a source tarball) the commit is left empty.
#   -DSOURCE_DIR=<sources> -DOUTPUT=<header> [-DGIT=<git executable>]
set(commit "")
if(GIT)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
        OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND head)
        set(commit "${head}")
        execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
            OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
        if(rc EQUAL 0 AND changes)
            string(APPEND commit "-dirty")
        endif()
    endif()
endif()
file(WRITE "${OUTPUT}.new" "#pragma once\n#define VELMORA_GIT_COMMIT \"${commit}\"\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
