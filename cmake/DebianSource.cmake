# kondral_debian_source(PACKAGE OUT_DIR): unpacks Debian's source package PACKAGE once into
# the build tree with `apt-get source` (deb-src of the configured mirror) and sets OUT_DIR to
# its source folder.
function(kondral_debian_source package out_dir)
  set(_root "${CMAKE_BINARY_DIR}/_deps/${package}")
  file(GLOB _dirs "${_root}/${package}-*")
  if(NOT _dirs)
    file(MAKE_DIRECTORY "${_root}")
    message(STATUS "Fetching Debian's ${package} source package into ${_root}")
    execute_process(COMMAND apt-get source -qq ${package}
                    WORKING_DIRECTORY "${_root}"
                    RESULT_VARIABLE _rc OUTPUT_QUIET)
    file(GLOB _dirs "${_root}/${package}-*")
    if(NOT _rc EQUAL 0 OR NOT _dirs)
      message(FATAL_ERROR "apt-get source ${package} failed (is deb-src enabled? run scripts/setup.sh)")
    endif()
  endif()
  list(GET _dirs 0 _dir)
  set(${out_dir} "${_dir}" PARENT_SCOPE)
endfunction()
