# 32-bit x86 Linux on a 64-bit Debian machine with g++-multilib: size_t and
# pointers of 32 bits, as in the 32-bit DLL, so that the length checks that
# 64-bit builds never reach are reached. GoogleTest is built from its sources
# (libgtest-dev ships them in /usr/src/googletest), as the installed
# libraries are 64-bit.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(TOLVARIN_ARCH_FLAGS -m32)
foreach(kind C CXX)
  set(CMAKE_${kind}_FLAGS_INIT -m32)
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -m32)
endforeach()
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(TOLVARIN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for this target")
