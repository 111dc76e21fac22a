#!/usr/bin/env bash
# Apple-target compile and link check, without a Mac: compiles here, then links with
# scripts/liens_mac.sh (which says what its links prove and what they do not).
#
# Proves: every source that builds on a Mac (capture component and its binding, launcher,
# example assistant, tool, and the tests that build there) compiles for arm64-apple-macos13
# with clang++ and libc++, -Wall -Wextra -Werror, under libc++'s availability rules for
# macOS 13 (what the platform's C++ library lacks there fails, as with Apple's toolchain); the
# project is configured through its own APPLE branch of CMake, so a target that is not built
# there, or a source left out, is caught by comparing the compiled files with the folders'
# sources. Linux-only headers and calls are caught: <link.h>, <sys/epoll.h>, <sys/prctl.h>...
# stop the build, <dlfcn.h> is Darwin's (no dladdr1, dlinfo, dlmopen), gettid is hidden, a
# "/proc/" path left in a source once preprocessed for the Mac fails, and so does a Linux
# kernel header (<linux/...>, <asm/...>) included by the project's own files.
#
# Does not prove: there is no Apple SDK here, so the C headers are the aarch64 glibc ones
# behind our Darwin forms of what differs (cmake/cible_mac/include/); what links, and with
# which symbols, is liens_mac.sh's to check; no assembly source is built (none builds on a Mac).
#
# Runs as root on a fresh Debian 12: installs what it needs with apt-get. Exits non-zero when
# any file fails.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
construction="$racine/build/cible-mac"

# The aarch64 C library's headers stand in for the Mac's; LLVM's Mach-O linker (lld) and its
# archiver and object tools (llvm-14) link and read the result; the rest is the project's
# usual set.
bash "$racine/scripts/installer.sh" libc6-dev-arm64-cross lld llvm-14

# Linked with the run paths and install names of the installed form, the one that ships.
# Configured afresh each time: CMake takes the toolchain's flags on a first configure only.
rm -f "$construction/CMakeCache.txt"
cmake -S "$racine" -B "$construction" -G Ninja \
  --toolchain "$racine/cmake/cible_mac/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE= -DQUORVEL_BENCH=OFF -DQUORVEL_GTEST_DEPUIS_SOURCES=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON >/dev/null
cd "$construction"

# One compile command per object of ours (GoogleTest's own are not ours to check), from
# CMake's compile_commands.json: the object, its source and the command, tab-separated.
python3 "$racine/scripts/compilations.py" "$construction" "$racine" >commandes.txt
if [[ ! -s commandes.txt ]]; then
  echo "ÉCHEC : aucun fichier à compiler pour la cible Mac" >&2
  exit 1
fi

# What must build on a Mac: every source of these folders. What must not: the stand-in and
# the tests that need it, and the PulseAudio session, which is for Linux.
attendus=$(cd "$racine" && find capture_mac launcher exemples outils tests/capture tests/plateforme \
  tests/launcher -name '*.cpp' -not -path 'capture_mac/pulse/*' 2>/dev/null | sort)
# Each header compiled alone (CMake's header sets, generated in the build folder) is compiled
# for the Mac too, beside the sources.
entetes_seuls="$(realpath --relative-to="$racine" "$construction")/"
compiles=$(cut -f2 commandes.txt | grep -vF "$entetes_seuls" | sort -u)
echec=0
if [[ "$attendus" != "$compiles" ]]; then
  echo "ÉCHEC : les sources compilées pour le Mac ne sont pas celles attendues" >&2
  diff <(echo "$attendus") <(echo "$compiles") | sed -n 's/^</  non compilé : /p; s/^>/  inattendu : /p' >&2 || true
  echec=1
fi
echo "$(wc -l <commandes.txt) objets pour $(echo "$compiles" | wc -l) sources et" \
  "$(cut -f2 commandes.txt | grep -cF "$entetes_seuls") en-têtes compilés seuls"

# Each command rewritten: for `source`, into `sortie`, with `drapeaux` instead of -c (CMake's
# commands end with -o and -c).
reecrire() {  # commande source sortie drapeaux
  echo "${1% -o *} $4 -o $3 $2"
}

# The canaries: what the Mac's toolchain refuses must be refused here too, for the reason it
# gives, or the check proves nothing; and what it takes must pass, with the same command.
travaux="$construction/verification"
rm -rf "$travaux"
mkdir -p "$travaux"
modele=$(head -n1 commandes.txt | cut -f3)
sonde() {  # name, expected error (empty: must compile), source text
  printf '%b' "$3" >"$travaux/$1.cpp"
  local sortie=0
  eval "$(reecrire "$modele" "$travaux/$1.cpp" "$travaux/$1.o" -c)" 2>"$travaux/$1.txt" || sortie=$?
  if [[ -z "$2" && $sortie -ne 0 ]]; then
    echo "ÉCHEC : la sonde $1 devrait compiler pour macOS 13 :" >&2
    cat "$travaux/$1.txt" >&2
    echec=1
  elif [[ -n "$2" ]] && ! grep -qF "$2" "$travaux/$1.txt"; then
    echo "ÉCHEC : la sonde $1 n'est pas refusée comme sur un Mac (attendu : $2)" >&2
    echec=1
  fi
}
sonde acceptee "" '#include <charconv>\n#include <dlfcn.h>\n#include <mach-o/dyld.h>\nint f(char* d, char* e, int x) { Dl_info i; uint32_t n = 0; return (std::to_chars(d, e, x).ptr - d) + dladdr(RTLD_DEFAULT, &i) + _NSGetExecutablePath(d, &n); }\n'
sonde to_chars "'to_chars' is unavailable" '#include <charconv>\nint f(char* d, char* e, double x) { return static_cast<int>(std::to_chars(d, e, x).ptr - d); }\n'
sonde dladdr1 "undeclared identifier 'dladdr1'" '#include <dlfcn.h>\nint f(void* a) { Dl_info i; void* e; return dladdr1(a, &i, &e, 0); }\n'
sonde gettid "undeclared identifier 'SYS_gettid'" '#include <sys/syscall.h>\nlong f() { return SYS_gettid; }\n'
sonde link "<link.h> is Linux-only" '#include <link.h>\n'

# One job per object, two at a time: the object compiled with the project's own command (never
# a link: ninja would link what tests depend on), then the source preprocessed for the Mac,
# keeping every #include directive where it stands (-dI), guarded repeats included.
n=0
while IFS=$'\t' read -r _ source commande; do
  n=$((n + 1))
  source="$racine/$source"
  {
    echo "cd '$construction'"
    echo "$commande 2>'$travaux/$n.erreurs' || echo '$source' >'$travaux/$n.echec'"
    echo "$(reecrire "$commande" "$source" "$travaux/$n.i" "-E -dI") 2>/dev/null"
    echo "echo '$source' >'$travaux/$n.source'"
  } >"$travaux/$n.sh"
done <commandes.txt
ls "$travaux"/*.sh | xargs -P 2 -n 1 sh

for echoue in "$travaux"/*.echec; do
  [[ -e "$echoue" ]] || continue
  echo "ÉCHEC : $(cat "$echoue") ne compile pas pour le Mac :" >&2
  cat "${echoue%.echec}.erreurs" >&2
  echec=1
done

# No /proc/ path may survive preprocessing for the Mac, and no Linux kernel header may be
# included by a file of ours (glibc's own headers reach some, which is not ours to judge): the
# line markers tell in which file each directive stands.
for i in $(seq 1 "$n"); do
  source=$(cat "$travaux/$i.source" 2>/dev/null || echo "?")
  if [[ ! -s "$travaux/$i.i" ]]; then
    echo "ÉCHEC : $source ne se prétraite pas pour le Mac" >&2
    echec=1
    continue
  fi
  if grep -q "/proc/" "$travaux/$i.i"; then
    echo "ÉCHEC : $source garde un chemin /proc/ sur le Mac :" >&2
    grep -n "/proc/" "$travaux/$i.i" | head -n3 >&2
    echec=1
  fi
  noyau=$(awk -v racine="$racine/" '
    /^# [0-9]+ "/ { fichier = $3; gsub(/"/, "", fichier) }
    /^#include [<"](linux|asm)/ && index(fichier, racine) == 1 { print "  " fichier " : " $1 " " $2 }
  ' "$travaux/$i.i")
  if [[ -n "$noyau" ]]; then
    echo "ÉCHEC : en-tête du noyau Linux inclus pour le Mac :" >&2
    echo "$noyau" >&2
    echec=1
  fi
done

if ((echec)); then
  exit 1
fi
echo "Cible Mac : les $n objets compilent, les sondes sont refusées comme sur un Mac"
bash "$racine/scripts/liens_mac.sh" "$construction"
