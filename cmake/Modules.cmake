# How a module of src/ becomes targets. Every header is included as "<folder>/<file>.h"; a library sees
# the folders of the libraries it links and its own, nothing else (each folder gets an include root of
# its own under the build tree, holding one link to it).

# qlv_discover_tests(TARGET t [LABELS ...]): registers the GoogleTest cases of t with ctest, labelled with
# LABELS. Cases of a suite whose name begins with "RabbitMQ" share the one test broker, which some tests
# stop and start, so they hold the "rabbitmq" resource lock and run one at a time. gtest_discover_tests
# cannot pass a list-valued property, so the properties are set by a file that runs after discovery.
function(qlv_discover_tests)
  cmake_parse_arguments(D "" "TARGET" "LABELS" ${ARGN})
  gtest_discover_tests(${D_TARGET} DISCOVERY_TIMEOUT 60 TEST_LIST ${D_TARGET}_TESTS)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${D_TARGET}_properties.cmake)
  file(WRITE ${file}
    "foreach(t IN LISTS ${D_TARGET}_TESTS)\n"
    "  set_tests_properties(\${t} PROPERTIES LABELS \"${D_LABELS}\")\n"
    "  if(t MATCHES \"^RabbitMQ\")\n"
    "    set_tests_properties(\${t} PROPERTIES RESOURCE_LOCK rabbitmq)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  foreach(label IN LISTS D_LABELS)
    set_property(GLOBAL APPEND PROPERTY QLV_TESTS_${label} ${D_TARGET})
  endforeach()
endfunction()

# qlv_label_targets(): for every label given to qlv_discover_tests, a target "tests_<label>" that builds
# the test programs carrying it (the sanitizer builds build only those).
function(qlv_label_targets)
  foreach(label unit concurrent process)
    get_property(targets GLOBAL PROPERTY QLV_TESTS_${label})
    if(targets)
      add_custom_target(tests_${label} DEPENDS ${targets})
    endif()
  endforeach()
endfunction()

# qlv_include_root(TARGET t FOLDER dir): lets t and whatever links t include "<dir name>/<file>.h".
function(qlv_include_root)
  cmake_parse_arguments(R "" "TARGET;FOLDER" "" ${ARGN})
  get_filename_component(name ${R_FOLDER} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  if(NOT EXISTS ${root}/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${R_FOLDER} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(${R_TARGET} PUBLIC ${root})
endfunction()

# qlv_module(NAME name [SOURCES ...] [TESTS ...] [BENCHES ...] LIBS ... [PRIVATE_LIBS ...]
#            [TEST_LIBS ...] [LABELS ...])
# The library "name" of the current folder and, when there are tests, the GoogleTest program
# "<name>_test" labelled "unit" plus LABELS ("concurrent" puts it under ThreadSanitizer too). Without
# SOURCES, TESTS and BENCHES the folder's *.cpp files are sorted by their ending: *_test.cpp are tests,
# *_bench.cpp benchmarks (the program "<name>_bench" when QLV_BENCHMARKS is on), the rest the library.
function(qlv_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;TESTS;BENCHES;LIBS;PRIVATE_LIBS;TEST_LIBS;LABELS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB all RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(f IN LISTS all)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND M_TESTS ${f})
      elseif(f MATCHES "_bench\\.cpp$")
        list(APPEND M_BENCHES ${f})
      else()
        list(APPEND M_SOURCES ${f})
      endif()
    endforeach()
  endif()
  add_library(${M_NAME} ${M_SOURCES})
  qlv_include_root(TARGET ${M_NAME} FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${M_NAME} PUBLIC ${M_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  if(M_TESTS)
    add_executable(${M_NAME}_test ${M_TESTS})
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_LIBS} GTest::gtest GTest::gtest_main
                          GTest::gmock)
    qlv_discover_tests(TARGET ${M_NAME}_test LABELS unit ${M_LABELS})
  endif()
  if(M_BENCHES AND QLV_BENCHMARKS)
    add_executable(${M_NAME}_bench ${M_BENCHES})
    target_link_libraries(${M_NAME}_bench PRIVATE ${M_NAME} ${M_TEST_LIBS} benchmark::benchmark
                          benchmark::benchmark_main)
  endif()
endfunction()
