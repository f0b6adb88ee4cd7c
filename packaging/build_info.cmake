# Run at build time (cmake -P): writes the version and the commit the sources were built from
# into a header, touching it only when the text changes so nothing rebuilds needlessly.
# Also writes the package's changelog for that version, dated by the commit (gzip -9n, as Debian
# policy wants it), so two builds of one commit give the same file.
#   -DSOURCE_DIR=<sources> -DOUTPUT=<header> -DCHANGELOG=<changelog.gz> -DBASE_VERSION=<x.y.z>
#   -DMAINTAINER=<name <address>> [-DGIT=<git executable>]
include("${CMAKE_CURRENT_LIST_DIR}/version.cmake")
velmora_describe("${BASE_VERSION}" "${SOURCE_DIR}" "${GIT}")
file(WRITE "${OUTPUT}.new" "#pragma once\n#define VELMORA_GIT_COMMIT \"${VELMORA_COMMIT}\"\n"
    "#define VELMORA_FULL_VERSION \"${VELMORA_FULL_VERSION}\"\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")

set(date "")
if(GIT AND VELMORA_COMMIT)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%aD
        OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT date)
    set(date "Thu, 01 Jan 2026 00:00:00 +0000")
endif()
if(VELMORA_COMMIT)
    set(entry "Built from commit ${VELMORA_COMMIT}.")
else()
    set(entry "Built from a source tree outside git.")
endif()
set(text "velmora (${VELMORA_FULL_VERSION}) unstable; urgency=medium\n\n  * ${entry}\n\n -- ${MAINTAINER}  ${date}\n")
file(WRITE "${CHANGELOG}.text.new" "${text}")
if(NOT EXISTS "${CHANGELOG}" OR NOT EXISTS "${CHANGELOG}.text")
    set(changed TRUE)
else()
    file(READ "${CHANGELOG}.text" old)
    if(NOT old STREQUAL text)
        set(changed TRUE)
    endif()
endif()
if(changed)
    execute_process(COMMAND gzip -9n -c "${CHANGELOG}.text.new" OUTPUT_FILE "${CHANGELOG}"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip failed for ${CHANGELOG}")
    endif()
    file(RENAME "${CHANGELOG}.text.new" "${CHANGELOG}.text")
else()
    file(REMOVE "${CHANGELOG}.text.new")
endif()
