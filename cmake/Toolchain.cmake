# Compiler, linker and build-type settings shared by every target.

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 17)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

find_program(DOVREL_CCACHE ccache)
if(DOVREL_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${DOVREL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${DOVREL_CCACHE})
endif()

find_program(DOVREL_MOLD mold)
if(DOVREL_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

option(DOVREL_WERROR "Treat warnings as errors" ON)
# GCC 12 reports false -Wrestrict errors on std::string concatenation at -O3
# and false -Wmaybe-uninitialized errors in inlined library code (std::string,
# std::regex, std::function) once optimising or sanitising; both checks are off.
add_compile_options(-Wall -Wextra -Wno-restrict -Wno-maybe-uninitialized)
if(DOVREL_WERROR)
  add_compile_options(-Werror)
endif()

# Sanitize: the build type the tests run under.
set(_dovrel_san "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined")
set(CMAKE_C_FLAGS_SANITIZE "-O1 -g ${_dovrel_san}" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_SANITIZE "-O1 -g ${_dovrel_san}" CACHE STRING "" FORCE)
# Executables keep their debug information compressed: a test binary is a
# third of the size, and the sanitizers and gdb read it as before.
set(_dovrel_debug_link "-Wl,--compress-debug-sections=zlib")
set(CMAKE_EXE_LINKER_FLAGS_SANITIZE "${_dovrel_san} ${_dovrel_debug_link}" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_SANITIZE "${_dovrel_san} ${_dovrel_debug_link}" CACHE STRING "" FORCE)
