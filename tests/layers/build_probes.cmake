# Builds each layer probe named in PROBES ("<target>|<header>|refused or builds", comma-separated) in the
# build tree BUILD_DIR and checks its outcome. A refused probe passes only when the build fails because its
# header was not found; any other failure is reported, so that a probe cannot pass for the wrong reason.
string(REPLACE "," ";" probes "${PROBES}")
set(failures "")
foreach(probe IN LISTS probes)
    string(REPLACE "|" ";" fields "${probe}")
    list(GET fields 0 target)
    list(GET fields 1 header)
    list(GET fields 2 outcome)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    # GCC's and Clang's words for a header that no include directory holds.
    string(REGEX MATCH "${header}(: No such file|' file not found)" not_found "${output}")
    if(outcome STREQUAL "builds")
        if(NOT result EQUAL 0)
            string(APPEND failures "${target}: including ${header} must build, but:\n${output}\n")
        endif()
    elseif(result EQUAL 0)
        string(APPEND failures "${target}: including ${header} built; the layer must not see it\n")
    elseif(NOT not_found)
        string(APPEND failures "${target}: failed, but not for a missing ${header}:\n${output}\n")
    else()
        message(STATUS "${target}: ${header} is out of reach, as it must be")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
