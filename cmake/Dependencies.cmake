# Third-party libraries, all from Debian packages installed by scripts/install-deps.

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(GTest REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED COMPONENTS core)
find_package(Protobuf REQUIRED)
if(QLV_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Debian's Proton C++ package ships no usable CMake config or pkg-config file.
find_path(PROTON_CPP_INCLUDE_DIR proton/container.hpp REQUIRED)
find_library(PROTON_CPP_LIBRARY qpid-proton-cpp REQUIRED)
find_library(PROTON_CORE_LIBRARY qpid-proton-core REQUIRED NAMES qpid-proton-core libqpid-proton-core.so.10)
add_library(proton::cpp UNKNOWN IMPORTED)
set_target_properties(proton::cpp PROPERTIES
  IMPORTED_LOCATION ${PROTON_CPP_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PROTON_CPP_INCLUDE_DIR})

# yaml-cpp 0.7's exported target name differs between packagings.
if(TARGET yaml-cpp::yaml-cpp)
  set(QLV_YAML_TARGET yaml-cpp::yaml-cpp)
else()
  set(QLV_YAML_TARGET yaml-cpp)
endif()

# qlv_add_test(NAME name SOURCES ... LIBS ...): a GoogleTest program registered with ctest.
function(qlv_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # gtest_discover_tests cannot pass a list-valued property, so the labels are set from an include file
  # that runs after discovery.
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_LIST ${T_NAME}_TESTS)
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${labels_file}
    "if(${T_NAME}_TESTS)\n"
    "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"unit;${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# qlv_module(NAME name LIBS ... [TEST_LIBS ...] [LABELS ...]): the library of src/<name>/ from every
# *.cpp that is not a test or benchmark, and one GoogleTest program "<name>_test" from every *_test.cpp.
# Benchmarks (*_bench.cpp) become "<name>_bench" when QLV_BENCHMARKS is on.
function(qlv_module)
  cmake_parse_arguments(M "" "NAME" "LIBS;PRIVATE_LIBS;TEST_LIBS;LABELS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  add_library(${M_NAME} ${lib_sources})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  if(test_sources)
    qlv_add_test(NAME ${M_NAME}_test SOURCES ${test_sources} LIBS ${M_NAME} ${M_TEST_LIBS} LABELS ${M_LABELS})
  endif()
  if(bench_sources AND QLV_BENCHMARKS)
    add_executable(${M_NAME}_bench ${bench_sources})
    target_link_libraries(${M_NAME}_bench PRIVATE ${M_NAME} ${M_TEST_LIBS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()
