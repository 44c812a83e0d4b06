# testbed_proof_tools(FRAMA_C WHY3): sets FRAMA_C and WHY3 to the commands
# that the proof runs: Frama-C 25 (Manganese), the version whose WP the
# proof is stated for, and its Why3. Where they run is proof_where's
# decision (scripts/packages.sh, with TESTBED_PROOF_ROOT in the environment
# at configure time): this machine's own, or those of a root of the Debian
# release that has them (PROOF_RELEASE), made by scripts/in-debian.sh on
# first use with the provers installed in it: launchers of the build's own
# run each program there, on the build's files at their own paths.
function(testbed_proof_tools frama_c_variable why3_variable)
  # Where it runs is decided once, by proof_where, which also chose the
  # packages that scripts/test.sh installed.
  execute_process(COMMAND bash -c [=[source scripts/packages.sh && proof_where]=]
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE where OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  if(where STREQUAL "host")
    find_program(frama_c frama-c NO_CACHE)
    find_program(why3 why3 NO_CACHE)
    set(version)
    if(frama_c)
      execute_process(COMMAND ${frama_c} -version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    endif()
    if(NOT version MATCHES "^25\\." OR NOT why3)
      message(FATAL_ERROR "The proof runs this machine's Frama-C 25 and Why3 (scripts/packages.sh, proof_where), "
        "and they are missing (found: '${frama_c}' '${version}', '${why3}'): install the packages "
        "PROVER_PACKAGES names in scripts/packages.sh, or set TESTBED_PROOF_ROOT=1 to use a Debian root")
    endif()
    message(STATUS "The proof runs this machine's Frama-C ${version}: ${frama_c}")
    set(${frama_c_variable} ${frama_c} PARENT_SCOPE)
    set(${why3_variable} ${why3} PARENT_SCOPE)
    return()
  endif()

  # The root shares this build/ (--share-build), so the build tree must lie in it.
  set(build ${PROJECT_SOURCE_DIR}/build)
  cmake_path(IS_PREFIX build ${PROJECT_BINARY_DIR} NORMALIZE inside)
  if(NOT inside)
    message(FATAL_ERROR "The proof runs Frama-C in a Debian root, which sees the project's build/ alone: "
      "configure it in a directory under ${build}, as the proof preset does")
  endif()
  execute_process(COMMAND bash -c [=[source scripts/packages.sh && echo "$PROOF_RELEASE;${PROVER_PACKAGES[*]}"]=]
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE packages OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  list(POP_FRONT packages release)
  separate_arguments(packages UNIX_COMMAND "${packages}")
  set(in_debian ${PROJECT_SOURCE_DIR}/scripts/in-debian.sh --share-build ${release})
  string(JOIN " " listed ${packages})
  message(STATUS "The proof runs Frama-C in a Debian ${release} root (scripts/in-debian.sh); "
    "installing ${listed} there")
  execute_process(COMMAND ${in_debian} scripts/ensure-packages.sh ${packages}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The proof could not get Frama-C in a Debian ${release} root: see the errors above")
  endif()
  set(launchers ${PROJECT_BINARY_DIR}/in-debian-${release})
  string(JOIN " " in_debian_command ${in_debian})
  foreach(program frama-c why3)
    file(CONFIGURE OUTPUT ${launchers}/${program}
      CONTENT "#!/bin/sh\nexec @in_debian_command@ ${program} \"$@\"\n" @ONLY)
    file(CHMOD ${launchers}/${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  execute_process(COMMAND ${launchers}/frama-c -version OUTPUT_VARIABLE version
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT version MATCHES "^25\\.")
    message(FATAL_ERROR "The Debian ${release} root's Frama-C is not Frama-C 25: '${version}' (exit status ${status})")
  endif()
  message(STATUS "The proof runs the Debian ${release} root's Frama-C ${version}: ${launchers}/frama-c")
  set(${frama_c_variable} ${launchers}/frama-c PARENT_SCOPE)
  set(${why3_variable} ${launchers}/why3 PARENT_SCOPE)
endfunction()
