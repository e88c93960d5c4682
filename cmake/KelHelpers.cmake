# kel_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# Builds one GoogleTest executable and registers its cases with CTest.
# Discovery runs when the tests run, not at build time, to keep builds short.
function(kel_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Discovered cases get the first label alone (a list would be read as further properties and
  # take the timeout with it). The test script runs the Vulkan-labelled ones a second time on
  # another driver, so that label goes first.
  if("vulkan" IN_LIST ARG_LABELS)
    list(REMOVE_ITEM ARG_LABELS vulkan)
    list(PREPEND ARG_LABELS vulkan)
  endif()
  set(first_label "")
  set(label_property "")
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 first_label)
    set(label_property LABELS ${first_label})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${label_property})
endfunction()

# kel_check_addresses(<name>)
# Compiles the target's own code under AddressSanitizer and UBSan, so that its reads of damaged
# input are checked, not only the test's. A build of everything under ThreadSanitizer cannot
# combine the two; there the target runs under that sanitizer instead.
function(kel_check_addresses name)
  if(KEL_SANITIZE STREQUAL "thread")
    return()
  endif()
  set(flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(${name} PRIVATE ${flags})
  target_link_options(${name} PRIVATE ${flags})
endfunction()
