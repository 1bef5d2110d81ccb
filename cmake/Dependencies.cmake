# Third-party libraries, all from Debian packages installed by scripts/install-deps.

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(simdjson REQUIRED)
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
add_library(proton::core UNKNOWN IMPORTED)
set_target_properties(proton::core PROPERTIES
  IMPORTED_LOCATION ${PROTON_CORE_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PROTON_CPP_INCLUDE_DIR})
# The C++ API's headers are built on the C API's, which code using them may call as well.
add_library(proton::cpp UNKNOWN IMPORTED)
set_target_properties(proton::cpp PROPERTIES
  IMPORTED_LOCATION ${PROTON_CPP_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PROTON_CPP_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES proton::core)

# yaml-cpp 0.7's exported target name differs between packagings.
if(TARGET yaml-cpp::yaml-cpp)
  set(QLV_YAML_TARGET yaml-cpp::yaml-cpp)
else()
  set(QLV_YAML_TARGET yaml-cpp)
endif()

# sd_notify and the watchdog protocol of the service manager.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
