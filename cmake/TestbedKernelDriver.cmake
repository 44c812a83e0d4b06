# testbed_kernel_driver(TARGET SOURCE...): a kernel-mode .sys image for 32-bit
# or 64-bit Windows, built by MinGW-w64: native subsystem, entered at
# DriverEntry, linked against ntoskrnl alone. A macro, because it clears the
# calling directory's default libraries: not kernel32 and the other user-mode
# libraries, and not the libstdc++ and libgcc that CMake adds for a C++
# source, so that a call to a compiler helper fails the link instead of
# pulling one in.
macro(testbed_kernel_driver target)
  set(CMAKE_C_STANDARD_LIBRARIES "")
  set(CMAKE_CXX_STANDARD_LIBRARIES "")
  set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
  # DriverEntry is stdcall, with 8 bytes of arguments, on i386; x64 has one
  # calling convention and no decoration.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(driver_entry _DriverEntry@8)
  else()
    set(driver_entry DriverEntry)
  endif()
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES SUFFIX .sys LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE -nostdlib -Wl,--subsystem,native
    -Wl,--entry,${driver_entry} -Wl,--image-base,0x10000)
  target_link_libraries(${target} PRIVATE ntoskrnl)
endmacro()
