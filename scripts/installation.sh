#!/usr/bin/env bash
# Installs the release build into a fresh prefix and checks it as another project would use it:
# every installed header compiles on its own, the installed programs and libraries look for
# their libraries beside themselves only, the tool finds the stand-in frameworks, the launcher
# without an assistant's component says where that goes, and a small program hears the
# stand-in's tone through the component, built with CMake (find_package, shared then static
# library) and with pkg-config, without LD_LIBRARY_PATH. Then `pip install .` into a virtual
# environment, offline, writes nothing into the sources, and the module it installs, imported
# from another folder, hears the stand-in installed beside it.
# QUORVEL_CONSTRUCTION names the build tree (build/release by default; configured with the
# release preset and built when needed).
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
construction="${QUORVEL_CONSTRUCTION:-$racine/build/release}"

if [[ ! -f "$construction/CMakeCache.txt" ]]; then
  cmake --preset release -S "$racine" -B "$construction" >/dev/null
fi
cmake --build "$construction"

travail="$(mktemp -d)"
trap 'rm -rf "$travail"' EXIT
prefixe="$travail/prefixe"
cmake --install "$construction" --prefix "$prefixe" >/dev/null
unset LD_LIBRARY_PATH
# The checks hear the stand-in, not this machine's sound server.
export QUORVEL_PLATEFORME=macos

echec() {
  echo "ÉCHEC : $*" >&2
  exit 1
}

pc="$(find "$prefixe" -name quorvel-capture.pc)"
[[ -n "$pc" ]] || echec "quorvel-capture.pc n'est pas installé"
libdir="$(sed -n 's|^libdir=${prefix}/||p' "$pc")"
for attendu in bin/quorvel bin/quorvel-capture "$libdir/liblanceur.so" \
  "$libdir/libquorvel_capture.a" "$libdir/libquorvel_capture.so" \
  "$libdir/libdoublure_macos.so" "$libdir/cmake/Quorvel/QuorvelConfig.cmake" \
  "$libdir/cmake/Quorvel/QuorvelConfigVersion.cmake" include/capture_mac/enregistreur.hpp \
  include/capture_mac/erreurs.hpp include/capture_mac/macos/verifications.hpp; do
  [[ -e "$prefixe/$attendu" ]] || echec "$attendu n'est pas installé"
done

# Each header alone, with the installed include folder as the only one of ours.
while IFS= read -r entete; do
  echo "#include \"${entete#"$prefixe/include/"}\"" |
    g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefixe/include" -x c++ - ||
    echec "${entete#"$prefixe/"} ne compile pas seul"
done < <(find "$prefixe/include" -name '*.hpp' | sort)

# No installed module keeps a path into the build tree or the sources.
while IFS= read -r module; do
  chemins="$(readelf -d "$module" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p;s/.*(RPATH).*\[\(.*\)\]/\1/p')"
  if [[ "$chemins" == *"$racine"* ]]; then
    echec "${module#"$prefixe/"} cherche ses bibliothèques dans $chemins"
  fi
done < <(find "$prefixe" -type f \( -name '*.so*' -o -path '*/bin/*' \))

# The tool finds the stand-in through its run path.
"$prefixe/bin/quorvel-capture" verifier || echec "quorvel-capture verifier depuis l'installation"

# The launcher without an assistant's component: one line saying where it goes, status 1.
attendu_lanceur="$(realpath "$prefixe/bin")/libcopilote.so"
statut=0
message="$("$prefixe/bin/quorvel" 2>&1 >/dev/null)" || statut=$?
if [[ $statut -ne 1 || "$message" != *"introuvable : le lanceur le charge depuis $attendu_lanceur ;"* ]]; then
  echec "quorvel sans composant (statut $statut) : $message"
fi

source_consommateur="$travail/source"
cp -r "$racine/tests/installation" "$source_consommateur"

# With CMake: the shared library (the package's default), then the static one.
for variante in partagee statique; do
  statique=OFF
  [[ $variante == statique ]] && statique=ON
  cmake -S "$source_consommateur" -B "$travail/$variante" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefixe" \
    -DQUORVEL_STATIQUE=$statique >/dev/null
  cmake --build "$travail/$variante" >/dev/null
  dependances="$(readelf -d "$travail/$variante/consommateur" | grep NEEDED || true)"
  if [[ $variante == statique ]]; then
    [[ "$dependances" != *libquorvel_capture* ]] || echec "le consommateur statique dépend de la bibliothèque partagée"
  else
    [[ "$dependances" == *libquorvel_capture.so* ]] || echec "le consommateur ne dépend pas de la bibliothèque partagée"
  fi
  echo "--- consommateur CMake ($variante)"
  "$travail/$variante/consommateur" || echec "consommateur CMake ($variante)"
done

# With pkg-config and a plain compiler command.
export PKG_CONFIG_PATH="$prefixe/$libdir/pkgconfig"
version="$(pkg-config --modversion quorvel-capture)"
version_cmake="$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")/\1/p' \
  "$prefixe/$libdir/cmake/Quorvel/QuorvelConfigVersion.cmake")"
[[ "$version" == "$version_cmake" ]] || echec "version pkg-config $version, CMake $version_cmake"
# shellcheck disable=SC2046  # pkg-config gives several words
g++ -std=c++20 -Wall -Wextra -Werror "$source_consommateur/consommateur.cpp" \
  $(pkg-config --cflags --libs quorvel-capture) -o "$travail/consommateur-pc"
echo "--- consommateur pkg-config"
"$travail/consommateur-pc" || echec "consommateur pkg-config"

# pip offline, as CI has it: the system's site packages give NumPy, setuptools comes with the
# environment and wheel from Debian's python3-wheel; pip's configuration files are left aside.
env_python="$travail/env"
/usr/bin/python3 -m venv --system-site-packages "$env_python"
touch "$travail/avant-pip"
statut=0
PIP_CONFIG_FILE=/dev/null PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$env_python/bin/pip" install --no-build-isolation --no-index "$racine" >"$travail/pip.log" 2>&1 ||
  statut=$?
if ((statut)); then
  tail -n 30 "$travail/pip.log" >&2
  echec "pip install du module Python (statut $statut)"
fi
ecrits="$(find "$racine" \( -path "$racine/.git" -o -path "$racine/build" \) -prune -o \
  -newer "$travail/avant-pip" -print)"
[[ -z "$ecrits" ]] || echec "pip install a écrit dans les sources : $ecrits"
mkdir "$travail/ailleurs"
echo "--- module Python installé par pip"
(cd "$travail/ailleurs" && env -u PYTHONPATH "$env_python/bin/python" - "$env_python") <<'FIN' ||
import os
import sys

import numpy as np

import quorvel_capture as qc

env = os.path.realpath(sys.argv[1])
module = os.path.realpath(qc.__file__)
if not module.startswith(env + os.sep):
    sys.exit(f"quorvel_capture importé depuis {module}, hors de l'environnement")
print(qc.verifier())
with qc.Enregistreur(16000) as r:
    for _ in range(40):  # the stream's first start answers late
        bloc = r.record(1600)
        if np.max(np.abs(bloc)) > 0.1:
            break
crete = float(np.max(np.abs(bloc)))
if bloc.shape != (1600, 1) or abs(crete - 10 ** (-12 / 20)) > 0.01:
    sys.exit(f"bloc {bloc.shape}, crête {crete} : pas le son de la doublure")
with open("/proc/self/maps", encoding="utf-8") as f:
    doublures = {l.split()[-1] for l in f if l.rstrip().endswith("/libdoublure_macos.so")}
if doublures != {os.path.join(os.path.dirname(module), "libdoublure_macos.so")}:
    sys.exit(f"doublure chargée depuis {doublures}, pas à côté du module")
print(f"{module} : crête {20 * np.log10(crete):.1f} dBFS")
FIN
  echec "module Python installé par pip"
echo "installation vérifiée ($version)"
