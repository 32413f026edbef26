# Debian ships no mingw build of libbz2: build it from Debian's own bzip2 source package.
include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
kondral_debian_source(bzip2 _bz_dir)
add_library(bz2_mingw STATIC
  ${_bz_dir}/blocksort.c ${_bz_dir}/huffman.c ${_bz_dir}/crctable.c ${_bz_dir}/randtable.c
  ${_bz_dir}/compress.c ${_bz_dir}/decompress.c ${_bz_dir}/bzlib.c)
target_include_directories(bz2_mingw SYSTEM PUBLIC ${_bz_dir})
target_compile_options(bz2_mingw PRIVATE -w -O2)
add_library(BZip2::BZip2 ALIAS bz2_mingw)
