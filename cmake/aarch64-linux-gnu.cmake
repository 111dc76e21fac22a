# Cross build for AArch64 Linux with Debian's cross compiler; programs run under qemu-user.
# The Blocks runtime for arm64 comes unpacked from Debian's packages into build/racine-aarch64
# (scripts/aarch64.sh puts it there): installing the arm64 package would remove the native one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)

get_filename_component(QUORVEL_RACINE_AARCH64 "${CMAKE_CURRENT_LIST_DIR}/../build/racine-aarch64"
                       ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${QUORVEL_RACINE_AARCH64})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user behind a script that also serves programs started by the tests (see there).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/aarch64-emulateur.sh)
