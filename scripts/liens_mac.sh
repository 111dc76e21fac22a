#!/usr/bin/env bash
# Mach-O link check, without a Mac: run by scripts/cible_mac.sh once every Mac object has
# compiled, in its build folder (given as the argument), configured for arm64-apple-macos13 with
# the installed form's run paths.
#
# Proves: the capture library (as a dylib), the launcher and its library, the tool and the
# example component link for arm64-apple-macos13 with LLVM's Mach-O linker, with CMake's own
# link lines for Darwin, against libSystem.B.dylib and libc++.1.dylib as stubs of what a Mac
# exports (cmake/cible_mac/systeme/), every undefined symbol an error: a call that exists on
# Linux only (a glibc extension, a Linux system call's wrapper) or a C++ library symbol that
# the Mac's libc++ lacks fails the step. A component leaves only the registry's functions to
# the loader, and those are exported by both the launcher and its library. The load commands
# are those of a Mac build as installed: macOS 13.0 as the minimum (LC_BUILD_VERSION), arm64,
# the libraries' @rpath install names, the run paths that cmake/installation.cmake gives, and
# no library but the two system ones (the frameworks are opened at run time). Two probes keep
# the check honest: a Linux-only call and an unknown registry function must each fail a link.
#
# Does not prove: the stubs list what we need, checked against the libraries' public export
# lists, not against a Mac's own files, so a name wrongly added to them would pass; the objects
# come from glibc's headers behind our Darwin forms, so a few names differ from a Mac's only
# for that (cmake/cible_mac/noms_glibc.txt, left undefined here, each with its Mac name, which
# the stubs must export), and a source naming one of those itself would pass; inline code and
# layouts of the C library's types are glibc's; nothing is signed or run, and what the binding
# finds at run time (frameworks, Objective-C classes and selectors) is not checked.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
construction="$1"
systeme="$racine/cmake/cible_mac/systeme"
cd "$construction"
travaux="$construction/liens"
rm -rf "$travaux"
mkdir -p "$travaux"
echec=0

# What a Mac build links, each with what its load commands must name: its install name (- for
# a program), its run paths (- for none), separated by commas.
attendus=(
  "capture_mac_partagee bin/libquorvel_capture.0.1.0.dylib DYLIB @rpath/libquorvel_capture.0.dylib @loader_path"
  "lanceur bin/liblanceur.dylib DYLIB @rpath/liblanceur.dylib @loader_path"
  "copilote bin/libcopilote.dylib DYLIB @rpath/libcopilote.dylib -"
  "quorvel bin/quorvel EXECUTE - @loader_path/../lib"
  "quorvel-capture bin/quorvel-capture EXECUTE - @loader_path/../lib"
)
cibles=()
for ligne in "${attendus[@]}"; do cibles+=("${ligne%% *}"); done

# CMake's commands for these targets, in ninja's order, without the compiles of the objects of
# compile_commands.json, which the compile check ran already with the same commands: the
# archives, the links, the dylib's symbolic links.
python3 "$racine/scripts/compilations.py" "$construction" "$racine" >"$travaux/compilations.txt"
ninja -t commands "${cibles[@]}" | awk -F'\t' '
  NR == FNR { verifies[$1] = 1; next }
  !(match($0, / -o [^ ]+ -c /) && substr($0, RSTART + 4, RLENGTH - 8) in verifies)
' "$travaux/compilations.txt" - >"$travaux/commandes.txt"
if grep -q -- " -c " "$travaux/commandes.txt"; then
  echo "ÉCHEC : un objet à lier ne vient pas des sources vérifiées :" >&2
  grep -- " -c " "$travaux/commandes.txt" >&2
  exit 1
fi
n=0
while IFS= read -r commande; do
  n=$((n + 1))
  if ! sh -c "$commande" >"$travaux/$n.txt" 2>&1; then
    sortie=$(grep -oE -- ' -o [^ ]+' <<<"$commande" | head -n1)
    echo "ÉCHEC : ${sortie# -o } ne se lie pas pour le Mac :" >&2
    grep -F 'error:' "$travaux/$n.txt" | grep -vF 'linker command failed' | sort -u >&2 ||
      cat "$travaux/$n.txt" >&2
    echec=1
  fi
done <"$travaux/commandes.txt"
if ((echec)); then
  exit 1
fi

# The names that glibc's headers make differ: each still needed, and its Mac name exported by
# the stubs (or the list would hide a name that a Mac lacks).
glibc=$(grep -v '^#' "$racine/cmake/cible_mac/noms_glibc.txt" | cut -d' ' -f1)
while read -r ici mac _; do
  if ! grep -qE "[[ ,]$mac[], ]" "$systeme"/*.tbd; then
    echo "ÉCHEC : $mac (pour $ici) manque aux bibliothèques du système (systeme/)" >&2
    echec=1
  fi
done < <(grep -v '^#' "$racine/cmake/cible_mac/noms_glibc.txt")

recherches=""
registre=$(llvm-nm-14 -g -j --defined-only bin/quorvel | sort)
registre_bibliotheque=$(llvm-nm-14 -g -j --defined-only bin/liblanceur.dylib | sort)
for ligne in "${attendus[@]}"; do
  read -r cible fichier type nom chemins <<<"$ligne"
  entetes=$(llvm-objdump-14 --macho --private-headers "$fichier")
  # Mach header: arm64, and a program or a dylib.
  if ! awk '/^MH_MAGIC_64/ { ok = ($2 == "ARM64" && $5 == t) } END { exit !ok }' t="$type" <<<"$entetes"; then
    echo "ÉCHEC : $fichier n'est pas un $type arm64 :" >&2
    grep -A1 "^      magic" <<<"$entetes" >&2
    echec=1
  fi
  # Each load command of interest as one line: its kind and its value.
  commandes=$(awk '
    $1 == "cmd" { cmd = $2 }
    cmd == "LC_BUILD_VERSION" && $1 == "platform" { plateforme = $2 }
    cmd == "LC_BUILD_VERSION" && $1 == "minos" { print "version " plateforme " " $2 }
    (cmd == "LC_ID_DYLIB" || cmd == "LC_LOAD_DYLIB" || cmd == "LC_LOAD_WEAK_DYLIB" || cmd == "LC_REEXPORT_DYLIB") && $1 == "name" { print cmd " " $2 }
    cmd == "LC_RPATH" && $1 == "path" { print "LC_RPATH " $2 }
    $1 == "cmd" && $2 == "LC_VERSION_MIN_MACOSX" { print "LC_VERSION_MIN_MACOSX" }
  ' <<<"$entetes")
  voulues="version macos 13.0"
  [[ $nom == - ]] || voulues+=$'\n'"LC_ID_DYLIB $nom"
  voulues+=$'\n'"LC_LOAD_DYLIB /usr/lib/libc++.1.dylib"$'\n'"LC_LOAD_DYLIB /usr/lib/libSystem.B.dylib"
  if [[ $chemins != - ]]; then
    voulues+=$'\n'$(tr ',' '\n' <<<"$chemins" | sed 's/^/LC_RPATH /')
  fi
  if [[ "$(sort <<<"$commandes")" != "$(sort <<<"$voulues")" ]]; then
    echo "ÉCHEC : commandes de chargement de $fichier :" >&2
    diff <(sort <<<"$voulues") <(sort <<<"$commandes") | sed -n 's/^</  attendue : /p; s/^>/  trouvée : /p' >&2 || true
    echec=1
  fi
  # What the loader is left to find by name: the glibc names, and for the component only, the
  # registry's functions, which the launcher and its library must both export.
  while read -r symbole; do
    [[ -n $symbole ]] || continue
    recherches+="$symbole"$'\n'
    if grep -qxF "$symbole" <<<"$glibc"; then continue; fi
    if [[ $cible == copilote ]] && grep -qxF "$symbole" <<<"$registre" &&
       grep -qxF "$symbole" <<<"$registre_bibliotheque"; then continue; fi
    echo "ÉCHEC : $fichier laisse $symbole au chargeur" >&2
    echec=1
  done < <(llvm-nm-14 -m "$fichier" | awk '/\(dynamically looked up\)/ { print $3 }')
done
for ici in $glibc; do
  if ! grep -qxF "$ici" <<<"$recherches"; then
    echo "ÉCHEC : $ici n'est plus demandé par aucun lien : à retirer de noms_glibc.txt" >&2
    echec=1
  fi
done

# The probes: the component's own link, with one object more that calls a glibc extension that
# a Mac lacks and a registry function that does not exist; each must fail the link by name.
objet=$(awk -F'\t' '$1 ~ /CMakeFiles\/copilote\.dir\// { print $3; exit }' "$travaux/compilations.txt")
lien=$(grep -F -- "-o bin/libcopilote.dylib" "$travaux/commandes.txt")
printf '%s\n' '#include <string.h>' \
  'extern "C" void quorvel_inconnue();' \
  'extern "C" void sonde(char* p) { explicit_bzero(p, 4); quorvel_inconnue(); }' >"$travaux/sonde.cpp"
objet="${objet% -o *} -o $travaux/sonde.o -c $travaux/sonde.cpp"
lien=${lien/-o bin\/libcopilote.dylib/-o $travaux/sonde.dylib $travaux/sonde.o}
sortie=0
{ sh -c "$objet" && sh -c "$lien"; } >"$travaux/sonde.txt" 2>&1 || sortie=$?
for attendu in "undefined symbol: _explicit_bzero" "undefined symbol: _quorvel_inconnue"; do
  if ((sortie == 0)) || ! grep -qF "$attendu" "$travaux/sonde.txt"; then
    echo "ÉCHEC : la sonde de lien n'échoue pas sur « $attendu » :" >&2
    cat "$travaux/sonde.txt" >&2
    echec=1
  fi
done

if ((echec)); then
  exit 1
fi
echo "Liens Mac : ${#cibles[@]} cibles liées pour arm64-apple-macos13, commandes de chargement vérifiées, les sondes échouent au lien"
