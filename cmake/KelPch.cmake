# Most of a translation unit's compile time here goes into parsing the same standard, fmt, boost
# and GoogleTest headers again. Every target with several C++ sources gets them precompiled once.

set(KEL_PCH_HEADERS
  <algorithm> <array> <atomic> <bit> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
  <unordered_map> <utility> <vector>
  <fmt/format.h> <boost/container/small_vector.hpp>)
set(KEL_PCH_TEST_HEADERS <gtest/gtest.h>)
# Below this many C++ sources, building the precompiled header costs more than it saves.
set(KEL_PCH_MIN_SOURCES 3)

function(kel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kel_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kel_precompile_headers)
  kel_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(skip ${target} KEL_NO_PCH)
    if(skip)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH sources count)
    if(count LESS KEL_PCH_MIN_SOURCES)
      continue()
    endif()
    set(headers ${KEL_PCH_HEADERS})
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs AND "GTest::gtest" IN_LIST libs)
      list(APPEND headers ${KEL_PCH_TEST_HEADERS})
    endif()
    # Code inlined from precompiled headers loses its system-header status, so GCC 12's known
    # false positives of these two flow warnings inside std::string and boost's containers would
    # be reported as errors in our code.
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds;-Wno-stringop-overflow>")
    set(cxx_headers)
    foreach(header IN LISTS headers)
      list(APPEND cxx_headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${cxx_headers})
  endforeach()
endfunction()
