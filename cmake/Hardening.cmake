# Debian's hardening flags, as its own packages are built with them: our programs run as root
# and face the network, and the packages are made from this build (scripts/package), whose
# tests then run what ships. dpkg-buildflags names them for this system; taken are only the
# flags that its hardening features add (all of them on, read-only relocations bound at start
# included), so that the build type keeps its own optimisation and debugging flags.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags not found: building without Debian's hardening flags")
  return()
endif()

# torvane_hardening_flags(<var> <FLAGS>): what hardening=+all adds to dpkg-buildflags' FLAGS.
function(torvane_hardening_flags var which)
  foreach(state on off)
    if(state STREQUAL "on")
      set(features +all)
    else()
      set(features -all)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${features}
                            ${DPKG_BUILDFLAGS} --get ${which}
                    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags_${state} UNIX_COMMAND "${out}")
  endforeach()
  list(REMOVE_ITEM flags_on ${flags_off})
  set(${var} ${flags_on} PARENT_SCOPE)
endfunction()

torvane_hardening_flags(hardening_c CFLAGS)
torvane_hardening_flags(hardening_cxx CXXFLAGS)
torvane_hardening_flags(hardening_cpp CPPFLAGS)
torvane_hardening_flags(hardening_ld LDFLAGS)
message(STATUS "Hardening: C ${hardening_c}; C++ ${hardening_cxx}; preprocessor ${hardening_cpp}; "
               "linker ${hardening_ld}")
add_compile_options("$<$<COMPILE_LANGUAGE:C>:${hardening_c}>" "$<$<COMPILE_LANGUAGE:CXX>:${hardening_cxx}>")
# The fortified calls (_FORTIFY_SOURCE) need an optimised build.
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${hardening_cpp}>")
add_link_options(${hardening_ld})
