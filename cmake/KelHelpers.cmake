# kel_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# Builds one GoogleTest executable and registers its cases with CTest.
# Discovery runs when the tests run, not at build time, to keep builds short.
function(kel_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Discovered cases keep only the first label; the test script runs the Vulkan-labelled
  # ones a second time on another driver, so that label goes first.
  if("vulkan" IN_LIST ARG_LABELS)
    list(REMOVE_ITEM ARG_LABELS vulkan)
    list(PREPEND ARG_LABELS vulkan)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
