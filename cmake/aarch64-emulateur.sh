#!/bin/sh
# The cross build's emulator: runs an AArch64 Linux program under qemu-user, with the cross
# toolchain's loader and libraries and the Blocks runtime unpacked under build/. The library
# path comes before the loader's cache, which lists an installed libc6:arm64 when there is one:
# a libc of another release than the loader hangs the first thread it starts.
#
# The program sees this script as its argv[0], so that a copy of itself started by exec
# (GoogleTest's death tests run the test program again) comes back here without the kernel
# knowing the format; its path then comes from QUORVEL_PROGRAMME. Tests start other programs
# through QUORVEL_EMULATEUR, this script.
set -eu
ici=$(cd "$(dirname "$0")" && pwd)
case $(head -c 4 -- "${1:-}" 2>/dev/null | tr -d '\177') in
  ELF) QUORVEL_PROGRAMME=$(readlink -f -- "$1"); shift ;;
  *) : "${QUORVEL_PROGRAMME:?programme AArch64 attendu}" ;;
esac
export QUORVEL_PROGRAMME
export QUORVEL_EMULATEUR="$ici/aarch64-emulateur.sh"
export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
export LD_LIBRARY_PATH="/usr/aarch64-linux-gnu/lib:$ici/../build/racine-aarch64/usr/lib/aarch64-linux-gnu"
exec qemu-aarch64 -0 "$QUORVEL_EMULATEUR" "$QUORVEL_PROGRAMME" "$@"
