#!/usr/bin/env bash
# Installs, from Debian 12's packages, what building and testing need, and the packages named as
# arguments; does nothing when all is there.
set -euo pipefail
paquets=(cmake ninja-build g++ clang libc++-14-dev libc++abi-14-dev googletest libgtest-dev
         libgmock-dev libbenchmark-dev libblocksruntime-dev
         # The installation check builds a program with pkg-config.
         pkg-config
         # Only for the resampling benchmark, which compares against them.
         libsamplerate0-dev libspeexdsp-dev
         # The Python module and its tests.
         python3 python3-dev pybind11-dev python3-numpy python3-pytest
         # `pip install .` of the module into a virtual environment without the network (the
         # installation check): the environment's pip and setuptools, and wheel beside them.
         python3-venv python3-wheel
         # The PulseAudio backend and its tests against a private daemon.
         pulseaudio pulseaudio-utils libpulse-dev
         # The same tests against PipeWire's PulseAudio service, which they start privately with
         # its session manager and a session bus of their own (dbus-daemon, without the system
         # bus of the package dbus).
         pipewire wireplumber pipewire-pulse dbus-daemon
         # The format check (verifier_format): the version that .clang-format is written for.
         clang-format-14 "$@")
manquants=()
for p in "${paquets[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || manquants+=("$p")
done
((${#manquants[@]})) || exit 0

scripts="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=paquets.sh
source "$scripts/paquets.sh"
combien="${#manquants[@]} paquets Debian"
((${#manquants[@]} > 1)) || combien="1 paquet Debian"
exiger_administrateur "apt-get update && apt-get install --no-install-recommends ${manquants[*]}" \
  "installer $combien"
# apt-get's thousand lines go to a log of a fixed name, shown in part only if it fails.
journal="$(dirname "$scripts")/build/paquets.log"
mkdir -p "$(dirname "$journal")"
: >"$journal"
echo "Installation de $combien (${manquants[*]}), journal dans $journal" >&2
journaliser "$journal" en_administrateur env DEBIAN_FRONTEND=noninteractive apt-get update -q
journaliser "$journal" en_administrateur env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${manquants[@]}"
# PipeWire's packages enable its user services for every account, which would take over from
# PulseAudio at a desktop's next login: installed for the tests alone, they stay off.
if [[ " ${manquants[*]} " =~ " pipewire-pulse " ]] && command -v systemctl >/dev/null; then
  en_administrateur systemctl --global disable --quiet pipewire.socket pipewire.service \
    pipewire-pulse.socket pipewire-pulse.service wireplumber.service || true
fi
