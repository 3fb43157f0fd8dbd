# One static library per subsystem folder. Its sources are the .cpp files of the
# folder (not of its sub-folders that are libraries of their own).
set_property(GLOBAL PROPERTY OVU_LIBRARIES "")

# ovu_library(NAME [DIRS extra sub-folders...] [DEPS lower libraries...])
function(ovu_library name)
  cmake_parse_arguments(L "" "" "DIRS;DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d ${L_DIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PUBLIC OVU_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC Threads::Threads)
  # DEPS names the layers below for the reader; every binary links all layers
  # through ovu_all, so they are not linked here.
  set_target_properties(${name} PROPERTIES OVU_LAYERS_BELOW "${L_DEPS}")
  set_property(GLOBAL APPEND PROPERTY OVU_LIBRARIES ${name})
endfunction()

find_package(Threads REQUIRED)

# The layers call each other only through the interfaces named between them
# (cmake/layers.txt, checked by the tests).
# Whole archives: console commands and diagnostics register from static objects
# that nothing references by name, and the linker must not drop them.
function(ovu_finish_libraries)
  get_property(libs GLOBAL PROPERTY OVU_LIBRARIES)
  list(JOIN libs "," joined)
  add_library(ovu_all INTERFACE)
  target_include_directories(ovu_all INTERFACE ${PROJECT_SOURCE_DIR})
  if(libs)
    target_link_libraries(ovu_all INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${joined}>")
  endif()
  target_link_libraries(ovu_all INTERFACE Threads::Threads rt)
endfunction()

# ovu_test(folder): every tests/<folder>/*.cpp becomes one test binary test_<folder>.
# LABELS tsan marks a binary that also runs in the ThreadSanitizer build.
function(ovu_test folder)
  cmake_parse_arguments(T "" "" "LABELS" ${ARGN})
  if(OVU_TSAN_TESTS_ONLY AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${folder}")
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  add_executable(${tname} ${srcs} ${support})
  target_link_libraries(${tname} PRIVATE ovu_all GTest::gtest GTest::gmock)
  target_include_directories(${tname} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${folder};${T_LABELS}" ENVIRONMENT "OVU_TEST_BINARY=1")
endfunction()
