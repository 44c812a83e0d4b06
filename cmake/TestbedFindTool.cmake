# testbed_find_tool(VARIABLE NAME): sets VARIABLE to the path of the program
# NAME on PATH, found by its plain name or else by its highest versioned
# name, NAME-N, as Debian installs some of LLVM's tools (clang-cl-14, say);
# VARIABLE-NOTFOUND when there is neither.
function(testbed_find_tool variable name)
  find_program(found NAMES ${name} NO_CACHE)
  if(NOT found)
    string(REGEX REPLACE "([][+.*?^$()|\\\\])" "\\\\\\1" pattern "${name}")
    set(best_version -1)
    string(REPLACE ":" ";" directories "$ENV{PATH}")
    foreach(directory IN LISTS directories)
      file(GLOB candidates "${directory}/${name}-[0-9]*")
      foreach(candidate IN LISTS candidates)
        get_filename_component(base "${candidate}" NAME)
        if(base MATCHES "^${pattern}-([0-9]+)$" AND CMAKE_MATCH_1 GREATER best_version
           AND NOT IS_DIRECTORY "${candidate}")
          set(best_version ${CMAKE_MATCH_1})
          set(found "${candidate}")
        endif()
      endforeach()
    endforeach()
  endif()
  set(${variable} "${found}" PARENT_SCOPE)
endfunction()

# testbed_packages(VARIABLE GROUP): sets VARIABLE to the Debian packages of
# GROUP, an array of scripts/packages.sh, the one place they are named,
# joined by spaces.
function(testbed_packages variable group)
  execute_process(
    COMMAND bash -c "source \"$1\" && declare -p \"$2\" >/dev/null && declare -n list=$2 && printf '%s ' \"\${list[@]}\""
            bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/packages.sh ${group}
    OUTPUT_VARIABLE packages RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "scripts/packages.sh has no group of packages named ${group}")
  endif()
  string(STRIP "${packages}" packages)
  set(${variable} "${packages}" PARENT_SCOPE)
endfunction()
