# The version of a build, decided here only: the project's version, then in a git checkout
# "+git<number of commits>.<commit>" (".dirty" added for uncommitted changes), so each commit's
# package is newer than the one before and `apt install` of a later build upgrades. Outside a
# checkout (a source tarball) the project's version alone.
#   velmora_describe(<base version> <source dir> <git executable or empty>)
#   sets VELMORA_COMMIT (empty outside a checkout) and VELMORA_FULL_VERSION in the caller.
function(velmora_describe base source git)
    set(commit "")
    set(version "${base}")
    if(git)
        execute_process(COMMAND "${git}" -C "${source}" rev-parse --short=12 HEAD
            OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
        execute_process(COMMAND "${git}" -C "${source}" rev-list --count HEAD
            OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc2)
        if(rc EQUAL 0 AND head AND rc2 EQUAL 0 AND count)
            set(commit "${head}")
            set(version "${base}+git${count}.${head}")
            execute_process(COMMAND "${git}" -C "${source}" status --porcelain --untracked-files=no
                OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE rc)
            if(rc EQUAL 0 AND changes)
                string(APPEND commit "-dirty")
                string(APPEND version ".dirty")
            endif()
        endif()
    endif()
    set(VELMORA_COMMIT "${commit}" PARENT_SCOPE)
    set(VELMORA_FULL_VERSION "${version}" PARENT_SCOPE)
endfunction()
