# Debian ships no mingw build of libbz2: build it from Debian's own bzip2 source package,
# fetched once into the build tree with `apt-get source` (deb-src of the configured mirror).
set(KONDRAL_BZIP2_DIR "${CMAKE_BINARY_DIR}/_deps/bzip2")
file(GLOB _bz_src_dirs "${KONDRAL_BZIP2_DIR}/bzip2-*")
if(NOT _bz_src_dirs)
  file(MAKE_DIRECTORY "${KONDRAL_BZIP2_DIR}")
  message(STATUS "Fetching Debian's bzip2 source package into ${KONDRAL_BZIP2_DIR}")
  execute_process(COMMAND apt-get source -qq bzip2
                  WORKING_DIRECTORY "${KONDRAL_BZIP2_DIR}"
                  RESULT_VARIABLE _bz_rc OUTPUT_QUIET)
  file(GLOB _bz_src_dirs "${KONDRAL_BZIP2_DIR}/bzip2-*")
  if(NOT _bz_rc EQUAL 0 OR NOT _bz_src_dirs)
    message(FATAL_ERROR "apt-get source bzip2 failed (is deb-src enabled? run scripts/setup.sh)")
  endif()
endif()
list(GET _bz_src_dirs 0 _bz_dir)
add_library(bz2_mingw STATIC
  ${_bz_dir}/blocksort.c ${_bz_dir}/huffman.c ${_bz_dir}/crctable.c ${_bz_dir}/randtable.c
  ${_bz_dir}/compress.c ${_bz_dir}/decompress.c ${_bz_dir}/bzlib.c)
target_include_directories(bz2_mingw SYSTEM PUBLIC ${_bz_dir})
target_compile_options(bz2_mingw PRIVATE -w -O2)
add_library(BZip2::BZip2 ALIAS bz2_mingw)
