# Sanitized twins (QV_SAN_TWIN): beside every library, the qvdd program and
# every test suite, the same build tree makes a twin under AddressSanitizer
# and UndefinedBehaviorSanitizer, "<name>_san". A library's twin compiles
# its sources again with the sanitizers; a test suite's twin links the very
# objects of the plain suite (test code does not differ between the two)
# against the sanitized libraries, and its tests run as "san.<name>". So
# the suite is compiled once and run against both builds of the product.
set(QV_SAN_COMPILE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(QV_SAN_LINK -fsanitize=address,undefined)
# The sanitized qvdd, which the end-to-end suite's twin runs.
set(QV_SAN_BIN_DIR ${CMAKE_BINARY_DIR}/san)

# Defers fn(name) to the end of the current folder's list file, where the
# twin is made (sources and their properties belong to the folder).
macro(_qv_defer fn name)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL ${fn} [[${name}]])")
endmacro()

# Defers the copy of what the target is given to its twin to the end of the
# top list file: other folders still add links (liblog's conf, libbsv).
macro(_qv_defer_copy name)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _qv_twin_copy [[${name}]] [[${name}_san]])")
endmacro()

# Link items of a target with each project library replaced by its twin.
function(_qv_twin_items out)
  set(items)
  foreach(it IN LISTS ARGN)
    if(it MATCHES "^\\$<LINK_ONLY:([A-Za-z0-9_]+)>$")
      list(APPEND items "$<LINK_ONLY:$<IF:$<TARGET_EXISTS:${CMAKE_MATCH_1}_san>,${CMAKE_MATCH_1}_san,${CMAKE_MATCH_1}>>")
    elseif(it MATCHES "^[A-Za-z0-9_]+$")
      list(APPEND items "$<IF:$<TARGET_EXISTS:${it}_san>,${it}_san,${it}>")
    else()
      list(APPEND items "${it}")
    endif()
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

# Copies what the target was given to its twin: usage requirements, link
# items (twinned) and manual dependencies (twinned where a twin exists).
function(_qv_twin_copy name twin)
  foreach(p INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS
            COMPILE_OPTIONS LINK_OPTIONS INTERFACE_LINK_OPTIONS LINK_INTERFACE_MULTIPLICITY)
    get_target_property(v ${name} ${p})
    if(v)
      # Appended: the twin already holds the sanitizer's options.
      set_property(TARGET ${twin} APPEND PROPERTY ${p} "${v}")
    endif()
  endforeach()
  foreach(p LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(v ${name} ${p})
    if(v)
      _qv_twin_items(items ${v})
      set_property(TARGET ${twin} PROPERTY ${p} "${items}")
    endif()
  endforeach()
  get_target_property(deps ${name} MANUALLY_ADDED_DEPENDENCIES)
  if(deps)
    foreach(d IN LISTS deps)
      if(TARGET ${d}_san)
        add_dependencies(${twin} ${d}_san)
      else()
        add_dependencies(${twin} ${d})
      endif()
    endforeach()
  endif()
endfunction()

function(_qv_twin_library name)
  get_target_property(srcs ${name} SOURCES)
  add_library(${name}_san STATIC ${srcs})
  _qv_defer_copy(${name})
  target_compile_options(${name}_san PRIVATE ${QV_SAN_COMPILE})
endfunction()

function(_qv_twin_program name)
  get_target_property(srcs ${name} SOURCES)
  add_executable(${name}_san ${srcs})
  _qv_defer_copy(${name})
  target_compile_options(${name}_san PRIVATE ${QV_SAN_COMPILE})
  target_link_options(${name}_san PRIVATE ${QV_SAN_LINK})
  set_target_properties(${name}_san PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${QV_SAN_BIN_DIR})
endfunction()

function(_qv_twin_test name)
  add_executable(${name}_san $<TARGET_OBJECTS:${name}>)
  _qv_defer_copy(${name})
  target_link_options(${name}_san PRIVATE ${QV_SAN_LINK})
  gtest_discover_tests(${name}_san TEST_PREFIX "san." DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QV_TEST_BIN_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# qv_library(name dir): one static library per folder, built from every source under it.
function(qv_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(QV_SAN_TWIN)
    _qv_defer(_qv_twin_library ${name})
  endif()
endfunction()

# qv_program(name): an executable of the product (made by the caller with
# add_executable); under QV_SAN_TWIN it gets its sanitized twin in san/.
function(qv_program name)
  if(QV_SAN_TWIN)
    _qv_defer(_qv_twin_program ${name})
  endif()
endfunction()

# The compile settings every test suite shares.
function(_qv_test_flags name)
  target_link_libraries(${name} PRIVATE GTest::gtest)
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
endfunction()

# qv_test(name libs...): one GoogleTest executable from every test source in the folder.
function(qv_test name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest_main)
  _qv_test_flags(${name})
  # GoogleTest and the standard headers are precompiled once, by a small
  # program of their own with the suites' settings, and every suite takes
  # that header (one per suite cost a quarter of the test build).
  if(NOT TARGET qv_test_pch)
    add_executable(qv_test_pch ${PROJECT_SOURCE_DIR}/tests/common/qv_test_pch.cpp)
    _qv_test_flags(qv_test_pch)
    target_precompile_headers(qv_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/qv_test_pch.h)
  endif()
  target_precompile_headers(${name} REUSE_FROM qv_test_pch)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QV_TEST_BIN_DIR=${CMAKE_BINARY_DIR}")
  if(QV_SAN_TWIN)
    _qv_defer(_qv_twin_test ${name})
  endif()
endfunction()
