#!/usr/bin/env python3
"""The compile commands of a build folder's sources of ours, from CMake's compile_commands.json.

Usage: compilations.py BUILD_FOLDER ROOT. Prints one line per object whose source is under ROOT
(GoogleTest's own are not ours), in CMake's order: the object, the source (relative to ROOT) and
the command as CMake gives it, to run in BUILD_FOLDER, separated by tabs.
"""
import json
import os
import shlex
import sys


def main():
    construction, racine = (os.path.realpath(d) for d in sys.argv[1:3])
    with open(os.path.join(construction, "compile_commands.json"), encoding="utf-8") as f:
        entrees = json.load(f)
    for entree in entrees:
        dossier = os.path.realpath(entree["directory"])
        source = os.path.normpath(os.path.join(dossier, entree["file"]))
        if not source.startswith(racine + os.sep):
            continue
        # The commands are run from the build folder: one run elsewhere would not find its
        # relative paths.
        if dossier != construction:
            sys.exit(f"{source} se compile depuis {dossier}, hors de {construction}")
        commande = entree.get("command") or shlex.join(entree["arguments"])
        # The scripts replace the end, `-o OBJECT -c SOURCE`, to compile the source otherwise.
        mots = shlex.split(commande)
        if len(mots) < 5 or mots[-4] != "-o" or mots[-2] != "-c" or "\t" in commande:
            sys.exit(f"commande de {source} illisible : {commande}")
        print(f"{mots[-3]}\t{os.path.relpath(source, racine)}\t{commande}")


if __name__ == "__main__":
    main()
