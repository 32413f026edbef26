# Debian ships no mingw build of Nettle: NTLM needs only its MD4 and DES, three C files of
# Debian's own nettle source package.
include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
kondral_debian_source(nettle _nettle_dir)
# The headers under nettle/, as the system package installs them.
set(_nettle_inc "${CMAKE_BINARY_DIR}/_deps/nettle/include")
foreach(_h md4.h des.h nettle-types.h)
  configure_file(${_nettle_dir}/${_h} ${_nettle_inc}/nettle/${_h} COPYONLY)
endforeach()
add_library(nettle_mingw STATIC ${_nettle_dir}/md4.c ${_nettle_dir}/des.c ${_nettle_dir}/write-le32.c)
target_include_directories(nettle_mingw PRIVATE ${_nettle_dir})
target_include_directories(nettle_mingw SYSTEM PUBLIC ${_nettle_inc})
target_compile_options(nettle_mingw PRIVATE -w -O2)
add_library(Nettle::Nettle ALIAS nettle_mingw)
