# Finds fdk-aac, the AAC decoder of the audio job manager, and defines the imported target
# FdkAac::FdkAac.
#
# Debian 12 carries it only in its non-free component, so scripts/install-deps.sh unpacks the
# packages into <build>/fdk-aac/root; that tree is searched first, then the system (for a machine
# that installed libfdk-aac-dev itself). FdkAac_ROOT overrides both.
#
# The shared library is copied into the folder where kel-probe, libkel-gpu.so and the tests are
# built; the top-level build makes run paths relative to each binary's own folder ($ORIGIN), so
# that this folder finds its copy wherever the folder is moved. Its licence goes with it: the
# copyright file of Debian's libfdk-aac2 package, beside the copy under the copy's name followed
# by ".copyright".
include(FindPackageHandleStandardArgs)

set(_fdk_unpacked ${CMAKE_BINARY_DIR}/fdk-aac/root/usr)
find_path(FdkAac_INCLUDE_DIR fdk-aac/aacdecoder_lib.h
  HINTS ${FdkAac_ROOT}/include ${_fdk_unpacked}/include)
find_library(FdkAac_LIBRARY NAMES libfdk-aac.so.2 fdk-aac
  HINTS ${FdkAac_ROOT}/lib/x86_64-linux-gnu ${FdkAac_ROOT}/lib ${_fdk_unpacked}/lib/x86_64-linux-gnu)
find_file(FdkAac_COPYRIGHT copyright
  HINTS ${FdkAac_ROOT}/share/doc/libfdk-aac2 ${_fdk_unpacked}/share/doc/libfdk-aac2
  PATHS /usr/share/doc/libfdk-aac2
  NO_DEFAULT_PATH)
find_package_handle_standard_args(FdkAac
  REQUIRED_VARS FdkAac_LIBRARY FdkAac_INCLUDE_DIR FdkAac_COPYRIGHT
  REASON_FAILURE_MESSAGE "run scripts/install-deps.sh (with the same KEL_BUILD_DIR) to unpack fdk-aac into ${CMAKE_BINARY_DIR}/fdk-aac")

if(FdkAac_FOUND AND NOT TARGET FdkAac::FdkAac)
  # The run-time name of the library, whichever name the search found it under.
  get_filename_component(_fdk_real ${FdkAac_LIBRARY} REALPATH)
  get_filename_component(_fdk_real_name ${_fdk_real} NAME)
  string(REGEX REPLACE "^(libfdk-aac\\.so\\.[0-9]+).*" "\\1" _fdk_soname ${_fdk_real_name})
  set(_fdk_output ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  if(NOT _fdk_output)
    set(_fdk_output ${CMAKE_BINARY_DIR})
  endif()
  configure_file(${_fdk_real} ${_fdk_output}/${_fdk_soname} COPYONLY)
  configure_file(${FdkAac_COPYRIGHT} ${_fdk_output}/${_fdk_soname}.copyright COPYONLY)

  add_library(FdkAac::FdkAac SHARED IMPORTED)
  set_target_properties(FdkAac::FdkAac PROPERTIES
    IMPORTED_LOCATION ${_fdk_output}/${_fdk_soname}
    IMPORTED_SONAME ${_fdk_soname}
    INTERFACE_INCLUDE_DIRECTORIES ${FdkAac_INCLUDE_DIR})
endif()
mark_as_advanced(FdkAac_INCLUDE_DIR FdkAac_LIBRARY FdkAac_COPYRIGHT)
