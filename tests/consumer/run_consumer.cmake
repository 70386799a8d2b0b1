# Builds and runs the consumer project (tests/consumer) against tolvarin.
#   MODE=installed         installs the build tree into a staging prefix and
#                          uses it with find_package and with pkg-config,
#                          shared and static; checks the installed files, the
#                          SONAME, the .pc files of a /usr install staged
#                          with DESTDIR, and the installed tool
#   MODE=add_subdirectory  takes tolvarin's sources in with add_subdirectory
#   MODE=FetchContent      takes them in with FetchContent
# -DMODE -DBUILD_DIR -DSTAGE -DSOURCE (tests/consumer) -DTOLVARIN_SOURCE
# -DLIBDIR -DGENERATOR -DC_COMPILER -DCXX_COMPILER -DVERSION
# -DFLAGS (extra compile and link flags, e.g. sanitizers)
cmake_policy(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}: '${actual}', expected '${expected}'")
  endif()
endfunction()

# The C hosts print the version of the headers they were built with.
function(run_c_host program)
  run(${program})
  if(NOT run_output MATCHES "^c_consumer ${VERSION}: 24 bytes -> 12 bytes -> 24 bytes")
    message(FATAL_ERROR "${program} says: ${run_output}")
  endif()
  message(STATUS "${run_output}")
endfunction()

# The libraries a program needs at run time, as its dynamic section names them.
function(needed program)
  execute_process(COMMAND readelf -d ${program} OUTPUT_VARIABLE out RESULT_VARIABLE status)
  string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" entries "${out}")
  string(REGEX REPLACE "Shared library: \\[([^]]*)\\]" "\\1" entries "${entries}")
  set(needed "${entries}" PARENT_SCOPE)
endfunction()

function(check_links shared static)
  needed(${shared})
  if(NOT "libtolvarin.so.${major}" IN_LIST needed)
    message(FATAL_ERROR "${shared} does not load libtolvarin.so.${major}: ${needed}")
  endif()
  needed(${static})
  if(needed MATCHES "libtolvarin")
    message(FATAL_ERROR "${static}, linked statically, still loads ${needed}")
  endif()
endfunction()

string(REPLACE ";" " " flags "${FLAGS}")
separate_arguments(extra UNIX_COMMAND "${flags}")
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
file(REMOVE_RECURSE ${STAGE})

function(build_consumer)
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${STAGE}/build -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}"
      "-DCMAKE_SHARED_LINKER_FLAGS=${flags}" ${ARGN})
  run(${CMAKE_COMMAND} --build ${STAGE}/build)
  run_c_host(${STAGE}/build/c_consumer)
  run_c_host(${STAGE}/build/c_consumer_static)
  run(${STAGE}/build/cpp_consumer)
  message(STATUS "${run_output}")
  check_links(${STAGE}/build/c_consumer ${STAGE}/build/c_consumer_static)
endfunction()

if(NOT MODE STREQUAL "installed")
  build_consumer(-DTOLVARIN_FROM=${MODE} -DTOLVARIN_SOURCE=${TOLVARIN_SOURCE})
  return()
endif()

# The install, into a prefix other than the one the build was configured for.
set(prefix ${STAGE}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(lib ${prefix}/${LIBDIR})
foreach(file include/tolvarin.h include/tolvarin.hpp include/tolvarin_version.h bin/tolvarin
             ${LIBDIR}/libtolvarin.so.${VERSION_SO} ${LIBDIR}/libtolvarin.a ${LIBDIR}/libtolvarin_cpp.a
             ${LIBDIR}/cmake/tolvarin/tolvarinConfig.cmake ${LIBDIR}/cmake/tolvarin/tolvarinConfigVersion.cmake
             ${LIBDIR}/pkgconfig/tolvarin.pc ${LIBDIR}/pkgconfig/tolvarin-cpp.pc share/doc/tolvarin/LICENSE)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The SONAME and the two links to the file.
run(readelf -d ${lib}/libtolvarin.so.${VERSION_SO})
if(NOT run_output MATCHES "Library soname: \\[libtolvarin\\.so\\.${major}\\]")
  message(FATAL_ERROR "libtolvarin.so.${VERSION_SO} has no SONAME libtolvarin.so.${major}:\n${run_output}")
endif()
file(READ_SYMLINK ${lib}/libtolvarin.so link)
expect("libtolvarin.so links to" "${link}" "libtolvarin.so.${major}")
file(READ_SYMLINK ${lib}/libtolvarin.so.${major} link)
expect("libtolvarin.so.${major} links to" "${link}" "libtolvarin.so.${VERSION_SO}")

build_consumer(-DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_VERSION=${VERSION})

# pkg-config, shared and static, with the prefix written into the .pc files.
set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
run(pkg-config --modversion tolvarin)
string(STRIP "${run_output}" pc_version)
expect("pkg-config version" "${pc_version}" "${VERSION}")
run(pkg-config --variable=prefix tolvarin)
string(STRIP "${run_output}" pc_prefix)
expect("pkg-config prefix" "${pc_prefix}" "${prefix}")
run(pkg-config --cflags --libs tolvarin)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(${C_COMPILER} ${extra} ${SOURCE}/c_consumer.c ${pc_flags} -o ${STAGE}/c_consumer_pc)
set(ENV{LD_LIBRARY_PATH} ${lib})
run_c_host(${STAGE}/c_consumer_pc)
run(pkg-config --static --cflags --libs tolvarin)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
if(flags STREQUAL "")
  run(${C_COMPILER} ${SOURCE}/c_consumer.c ${pc_flags} -static -o ${STAGE}/c_consumer_pc_static)
  run_c_host(${STAGE}/c_consumer_pc_static)
  check_links(${STAGE}/c_consumer_pc ${STAGE}/c_consumer_pc_static)
else()
  message(STATUS "pkg-config --static: no wholly static link with the sanitizers' runtimes")
endif()
run(pkg-config --cflags --libs tolvarin-cpp tolvarin)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(${CXX_COMPILER} -std=c++20 ${extra} ${SOURCE}/cpp_consumer.cpp ${pc_flags} -o ${STAGE}/cpp_consumer_pc)
run(${STAGE}/cpp_consumer_pc)
unset(ENV{LD_LIBRARY_PATH})

run(${prefix}/bin/tolvarin --version)
if(NOT run_output MATCHES "tolvarin ${VERSION}")
  message(FATAL_ERROR "installed tool says: ${run_output}")
endif()

# A /usr install, staged in a scratch root: pkg-config leaves the system
# folders out, so hosts get the library's name alone.
set(root ${STAGE}/root)
set(ENV{DESTDIR} ${root})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr)
unset(ENV{DESTDIR})
set(ENV{PKG_CONFIG_PATH} ${root}/usr/${LIBDIR}/pkgconfig)
run(pkg-config --libs tolvarin)
string(STRIP "${run_output}" usr_libs)
expect("pkg-config --libs tolvarin of a /usr install" "${usr_libs}" "-ltolvarin")
run(pkg-config --cflags tolvarin)
string(STRIP "${run_output}" usr_cflags)
expect("pkg-config --cflags tolvarin of a /usr install" "${usr_cflags}" "")
run(pkg-config --variable=prefix tolvarin)
string(STRIP "${run_output}" usr_prefix)
expect("pkg-config prefix of a /usr install" "${usr_prefix}" "/usr")
