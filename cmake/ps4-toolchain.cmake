# Cross build for the PlayStation 4 with the platform's clang toolchain
# (an OpenOrbis-style install: include/, lib/ with libkernel and the C
# library stubs, and lld). Use:
#   cmake -S . -B build-ps4 -DCMAKE_TOOLCHAIN_FILE=cmake/ps4-toolchain.cmake \
#         -DPS4_TOOLCHAIN_ROOT=/opt/ps4-toolchain
# The result is the ELF shared object; turning it into a signed module is
# the toolchain's own step.
set(PS4_TOOLCHAIN_ROOT "$ENV{OO_PS4_TOOLCHAIN}" CACHE PATH "Install root of the console toolchain")
if(NOT PS4_TOOLCHAIN_ROOT)
  message(FATAL_ERROR "set PS4_TOOLCHAIN_ROOT to the console toolchain's install root")
endif()

set(CMAKE_SYSTEM_NAME FreeBSD)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-freebsd12-elf)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-freebsd12-elf)
set(CMAKE_SYSROOT "${PS4_TOOLCHAIN_ROOT}")

set(CMAKE_C_FLAGS_INIT "-isystem ${PS4_TOOLCHAIN_ROOT}/include -fPIC -funwind-tables")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT
  "-fuse-ld=lld -nostdlib -L${PS4_TOOLCHAIN_ROOT}/lib -lc -lSceLibcInternal")
set(CMAKE_FIND_ROOT_PATH "${PS4_TOOLCHAIN_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The console side of the platform layer; no host tests or example.
set(VELQOR_PLATFORM ps4 CACHE STRING "Platform layer" FORCE)
set(VELQOR_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(VELQOR_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(VELQOR_BUILD_LISTEN OFF CACHE BOOL "" FORCE)
