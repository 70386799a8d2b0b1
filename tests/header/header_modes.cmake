# Compiles header_check.c, which includes tolvarin.h, in each language mode
# with each compiler that is installed, warnings as errors. A compiler that
# is not installed is named and left out; gcc, the build's own, must be there.
# -DSOURCE (header_check.c) -DINCLUDES (;-list of include folders)
set(include_flags)
foreach(dir ${INCLUDES})
  list(APPEND include_flags -I${dir})
endforeach()
set(failures 0)

function(check compiler language)
  find_program(path_${compiler} ${compiler})
  if(NOT path_${compiler})
    if(compiler MATCHES "^g")
      message(FATAL_ERROR "${compiler} is not installed")
    endif()
    message(STATUS "not installed, left out: ${compiler}")
    return()
  endif()
  foreach(mode ${ARGN})
    execute_process(
      COMMAND ${path_${compiler}} -x ${language} -std=${mode} -Wall -Wextra -pedantic-errors -Werror
              ${include_flags} -fsyntax-only ${SOURCE}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(status EQUAL 0)
      message(STATUS "ok   ${compiler} -std=${mode}")
    else()
      message(STATUS "FAIL ${compiler} -std=${mode}\n${out}")
      math(EXPR failures "${failures} + 1")
      set(failures ${failures} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

foreach(prefix "" "i686-w64-mingw32-" "x86_64-w64-mingw32-")
  check(${prefix}gcc c c89 c99 c11 c17)
  check(${prefix}g++ c++ c++98 c++11 c++17 c++20)
endforeach()
check(clang c c89 c99 c11 c17)
check(clang++ c++ c++98 c++11 c++17 c++20)
if(failures GREATER 0)
  message(FATAL_ERROR "tolvarin.h fails in ${failures} modes")
endif()
