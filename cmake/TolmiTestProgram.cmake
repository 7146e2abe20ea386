# tolmi_test_program()
#
# A second build of this same source tree whose remote application is a local HTTPS server:
# the origin is https://localhost:<TOLMI_TEST_REMOTE_PORT>, and a certificate made here for
# "localhost" is trusted for that host in this build only. The application tests and the
# start-up benchmark run this executable against a server of their own on that port.
#
# Defines (once, whoever calls first):
#   target    tolmi_test_program             builds the executable
#   target    tolmi_app_harness              child processes, Xvfb, the test web servers
#   variables TOLMI_TEST_PROGRAM             path of the executable
#             TOLMI_TEST_REMOTE_PORT         the port of the remote origin
#             TOLMI_TEST_TLS_CERT            certificate (PEM) for "localhost"
#             TOLMI_TEST_TLS_KEY             its private key (PEM), for the test servers
# in the caller's scope (and the directory properties of the same names, for later callers).

# The port is fixed per build tree, so the executable can carry it, and differs between build
# trees (worktrees of several developers on one machine), so their test runs do not collide.
# It lies below the kernel's ephemeral range (32768 and up), where no client socket takes it.
string(MD5 _tolmi_dir_hash "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${_tolmi_dir_hash}" 0 4 _tolmi_dir_hash)
math(EXPR _tolmi_default_port "20000 + 0x${_tolmi_dir_hash} % 12000" OUTPUT_FORMAT DECIMAL)
set(TOLMI_TEST_REMOTE_PORT "${_tolmi_default_port}" CACHE STRING
    "Port of the local HTTPS server that plays the remote application in the test build")

function(tolmi_test_program)
  set(dir "${PROJECT_BINARY_DIR}/test-program")
  set(cert "${dir}/localhost-cert.pem")
  set(key "${dir}/localhost-key.pem")
  set(exe "${dir}/build/tolmi-dervinta")

  if(NOT TARGET tolmi_test_program)
    find_program(TOLMI_OPENSSL_EXECUTABLE openssl REQUIRED)
    file(MAKE_DIRECTORY "${dir}")
    if(NOT EXISTS "${cert}" OR NOT EXISTS "${key}")
      execute_process(
        COMMAND "${TOLMI_OPENSSL_EXECUTABLE}" req -x509 -nodes -newkey ec
                -pkeyopt ec_paramgen_curve:prime256v1 -days 3650 -subj /CN=localhost
                -addext subjectAltName=DNS:localhost -keyout "${key}" -out "${cert}"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "openssl could not make the test certificate: ${err}")
      endif()
    endif()

    include(ExternalProject)
    ExternalProject_Add(tolmi_test_program
      SOURCE_DIR "${PROJECT_SOURCE_DIR}"
      PREFIX "${dir}/prefix"
      BINARY_DIR "${dir}/build"
      CMAKE_ARGS -DTOLMI_REMOTE_ORIGIN=https://localhost:${TOLMI_TEST_REMOTE_PORT}
                 -DTOLMI_TEST_TLS_CERTIFICATE=${cert}
                 -DBUILD_TESTING=OFF -DTOLMI_BUILD_BENCHMARKS=OFF
                 -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
                 -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
                 -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
      INSTALL_COMMAND ""
      BUILD_ALWAYS TRUE
      BUILD_BYPRODUCTS "${exe}")

    pkg_check_modules(TOLMI_SOUP REQUIRED IMPORTED_TARGET GLOBAL libsoup-3.0)
    set(h "${PROJECT_SOURCE_DIR}/tests/app")
    add_library(tolmi_app_harness STATIC "${h}/process.cpp" "${h}/display.cpp"
                                         "${h}/test_web.cpp")
    target_include_directories(tolmi_app_harness PUBLIC "${h}")
    target_link_libraries(tolmi_app_harness PUBLIC PkgConfig::TOLMI_SOUP
                                                   nlohmann_json::nlohmann_json)
  endif()

  set(TOLMI_TEST_PROGRAM "${exe}" PARENT_SCOPE)
  set(TOLMI_TEST_TLS_CERT "${cert}" PARENT_SCOPE)
  set(TOLMI_TEST_TLS_KEY "${key}" PARENT_SCOPE)
endfunction()
