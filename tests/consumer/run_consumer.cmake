# Installs the build tree into a staging prefix, then builds and runs the
# consumer project against it with CMake and with pkg-config, and runs the
# installed tool.
# -DBUILD_DIR -DSTAGE -DSOURCE -DLIBDIR -DGENERATOR -DC_COMPILER -DCXX_COMPILER
# -DVERSION -DFLAGS (extra compile and link flags, e.g. sanitizers)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${STAGE})
set(prefix ${STAGE}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/tolvarin.h include/tolvarin.hpp include/tolvarin_version.h bin/tolvarin ${LIBDIR}/libtolvarin.so
             ${LIBDIR}/libtolvarin_cpp.a ${LIBDIR}/cmake/tolvarin/tolvarinConfig.cmake
             ${LIBDIR}/cmake/tolvarin/tolvarinConfigVersion.cmake ${LIBDIR}/pkgconfig/tolvarin.pc
             ${LIBDIR}/pkgconfig/tolvarin-cpp.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

string(REPLACE ";" " " flags "${FLAGS}")
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${STAGE}/build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_VERSION=${VERSION}
    "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${STAGE}/build)
run(${STAGE}/build/c_consumer)
message(STATUS "${run_output}")
run(${STAGE}/build/cpp_consumer)
message(STATUS "${run_output}")

# pkg-config finds the prefix from the .pc file's own place.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --modversion tolvarin)
string(STRIP "${run_output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config version ${pc_version}, expected ${VERSION}")
endif()
run(pkg-config --cflags --libs tolvarin)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${flags}")
run(${C_COMPILER} ${extra} ${SOURCE}/c_consumer.c ${pc_flags} -o ${STAGE}/c_consumer_pc)
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
run(${STAGE}/c_consumer_pc)
run(pkg-config --cflags --libs tolvarin-cpp tolvarin)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${CXX_COMPILER} -std=c++20 ${extra} ${SOURCE}/cpp_consumer.cpp ${pc_flags} -o ${STAGE}/cpp_consumer_pc)
run(${STAGE}/cpp_consumer_pc)

run(${prefix}/bin/tolvarin --version)
if(NOT run_output MATCHES "tolvarin ${VERSION}")
  message(FATAL_ERROR "installed tool says: ${run_output}")
endif()
