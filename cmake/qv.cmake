# qv_library(name dir): one static library per folder, built from every source under it.
function(qv_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# qv_test(name libs...): one GoogleTest executable from every test source in the folder.
function(qv_test name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  # Test code needs no more than light optimisation and line tables: full
  # optimisation and debug info tripled the suite's compile time.
  target_compile_options(${name} PRIVATE -O1 -g1)
  # g++ 12 warns falsely inside the standard string code at some optimisation
  # levels (its bugs 105329 and 105651); the tests build strings everywhere.
  target_compile_options(${name} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow)
  # The undefined-behaviour checks guard the product's code; on the tests'
  # assertion code they only doubled the sanitizer build's compile time.
  if(QV_SANITIZE STREQUAL "asan")
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  # GoogleTest and the standard headers are parsed once per suite.
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/qv_test_pch.h)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QV_TEST_BIN_DIR=${CMAKE_BINARY_DIR}")
endfunction()
