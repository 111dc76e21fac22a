# Apple-target check: the project configured as on a Mac (CMake's APPLE branch), its sources
# compiled for arm64-apple-macos13 by Debian's clang with Debian's libc++ headers, and its
# programs and libraries linked by LLVM's Mach-O linker. There is no macOS SDK here: the C
# headers are the aarch64 glibc ones behind our Darwin forms of what differs (include/ beside
# this file), and the system's libraries are our text stubs of their exports (systeme/).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_SYSTEM_VERSION 22.0)  # Darwin 22 is macOS 13
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET 13.0 CACHE STRING "" FORCE)
# No SDK: an -isysroot would only point at nothing.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)

find_program(QUORVEL_CLANG NAMES clang-14 clang REQUIRED)
find_program(QUORVEL_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER ${QUORVEL_CLANG})
set(CMAKE_CXX_COMPILER ${QUORVEL_CLANGXX})
set(CMAKE_ASM_COMPILER ${QUORVEL_CLANG})
set(CMAKE_C_COMPILER_TARGET arm64-apple-macos13)
set(CMAKE_CXX_COMPILER_TARGET arm64-apple-macos13)
set(CMAKE_ASM_COMPILER_TARGET arm64-apple-macos13)
# Darwin's run paths, as CMake gives them on a Mac (regles.cmake says why they need giving).
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/regles.cmake)
# CMake's own probes build static libraries instead of programs: a probe linked against the
# stubs would only find what we wrote in them.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(QUORVEL_LIBCXX /usr/lib/llvm-14/include/c++/v1)
set(QUORVEL_LIBC /usr/aarch64-linux-gnu/include)
foreach(dossier ${QUORVEL_LIBCXX} ${QUORVEL_LIBC})
  if(NOT IS_DIRECTORY ${dossier})
    message(FATAL_ERROR "${dossier} manque (bash scripts/cible_mac.sh l'installe)")
  endif()
endforeach()
execute_process(COMMAND ${QUORVEL_CLANG} -print-resource-dir
                OUTPUT_VARIABLE QUORVEL_RESSOURCES OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
# Archives indexed by LLVM's tools, which read Mach-O objects (binutils' do not).
find_program(CMAKE_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
# The linker that clang runs for -fuse-ld=lld on Darwin, from Debian's lld-14.
execute_process(COMMAND ${QUORVEL_CLANG} -print-prog-name=ld64.lld
                OUTPUT_VARIABLE QUORVEL_LD64 OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${QUORVEL_LD64}" OR NOT EXISTS "${QUORVEL_LD64}")
  message(FATAL_ERROR "ld64.lld manque (bash scripts/cible_mac.sh installe lld)")
endif()

# Every include directory is ours to order: the Darwin forms first (with libc++'s site
# configuration that keeps the availability annotations), then libc++, the compiler's own
# headers and the C library, as a Mac's toolchain orders them.
set(QUORVEL_SYSTEME
  ${CMAKE_CURRENT_LIST_DIR}/include ${QUORVEL_LIBCXX} ${QUORVEL_RESSOURCES}/include ${QUORVEL_LIBC})
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES
  ${CMAKE_CURRENT_LIST_DIR}/include ${QUORVEL_RESSOURCES}/include ${QUORVEL_LIBC})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QUORVEL_SYSTEME})
# Clang predefines __nonnull for Darwin as a nullability keyword, which glibc's headers use as
# an attribute macro. Darwin's headers expose the BSD and POSIX interfaces by default; glibc's
# nearest set is _DEFAULT_SOURCE (the GNU extensions stay hidden, as on a Mac).
set(QUORVEL_DRAPEAUX "-nostdinc -U__nonnull -D_DEFAULT_SOURCE")
set(CMAKE_C_FLAGS_INIT "${QUORVEL_DRAPEAUX}")
set(CMAKE_CXX_FLAGS_INIT "${QUORVEL_DRAPEAUX} -nostdinc++ -stdlib=libc++")
# Links: ld64.lld, the system's libraries searched among our stubs only (-Z: none of this
# machine's folders), warnings as errors; undefined symbols are errors, as by default, except
# the few names that glibc's headers alone make differ from a Mac's (noms_glibc.txt). The
# compile flags that CMake repeats on link lines are not the linker's to warn about.
set(QUORVEL_LIENS
  "-fuse-ld=lld -Wl,-Z -L${CMAKE_CURRENT_LIST_DIR}/systeme -Wl,-fatal_warnings -Wno-unused-command-line-argument")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/noms_glibc.txt QUORVEL_NOMS_GLIBC REGEX "^[^#]")
foreach(ligne IN LISTS QUORVEL_NOMS_GLIBC)
  string(REGEX MATCH "^[^ ]+" nom "${ligne}")
  string(APPEND QUORVEL_LIENS " -Wl,-U,${nom}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QUORVEL_LIENS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QUORVEL_LIENS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QUORVEL_LIENS}")

# Nothing is looked up on this machine's system: only the project's own targets and
# GoogleTest from its sources.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR}/racine-vide)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
