"""The interpreter's exit while daemon threads wait inside the module's calls: Python ends a
thread that takes the GIL back while it finalises, and the process must still exit cleanly."""

import subprocess
import sys
import time

import pytest

# Each thread says when it is in its loop; the main thread then waits the swept delay and ends
# the script. An object whose finaliser sleeps, held by sys.modules alone, which the interpreter
# empties once it finalises, keeps it finalising for 0.3 s, longer than any of the waits below,
# so that the threads come back from them meanwhile.
ENFANT = """
import atexit, sys, threading, time

noms = sys.argv[1].split(",")
delai = float(sys.argv[2])

def record_a_la_sortie():
    with qc.Enregistreur(16000) as r:
        r.record(1600)

# Registered before the module's import, it runs after the module's exit handler, on the thread
# that goes on to finalise.
if "record_a_la_sortie" in noms:
    atexit.register(record_a_la_sortie)
    noms.remove("record_a_la_sortie")

import quorvel_capture as qc

class FinLente:
    def __init__(self):
        self.dormir = time.sleep

    def __del__(self):
        self.dormir(0.3)

sys.modules["fin_lente"] = FinLente()

def record_long(pret):
    with qc.Enregistreur(16000) as r:
        pret.set()
        while True:
            r.record(160000)

def record_court(pret):
    with qc.Enregistreur(16000) as r:
        pret.set()
        while True:
            r.record(1600)

def portees(pret):
    r = qc.Enregistreur(16000)
    while True:
        with r:
            pret.set()
            r.record(1)

def verifications(pret):
    while True:
        qc.verifier()
        qc.essai_paquet(taux=48000, canaux=2, entrelace=True)
        pret.set()

fils = {f.__name__: f for f in (record_long, record_court, portees, verifications)}
prets = []
for nom in noms:
    pret = threading.Event()
    threading.Thread(target=fils[nom], args=(pret,), daemon=True).start()
    prets.append(pret)
for pret in prets:
    if not pret.wait(10):
        sys.exit("fil jamais prêt")
time.sleep(delai)
"""

# The exit lands anywhere in the 0.1 s pieces, in a start attempt, in a stop, in a check. All at
# once, the threads also make their first arrays together.
DELAIS = [0.0, 0.013, 0.031, 0.05, 0.072, 0.09, 0.11, 0.15, 0.2, 0.26]
A_LA_FOIS = 5
LIMITE = 10  # seconds, for a child that ends within one


@pytest.mark.parametrize("fils", [
    "record_long", "record_court", "portees", "verifications",
    "record_long,record_court,portees,verifications",
    "record_court,record_a_la_sortie",
], ids=["long_record", "short_record", "with_blocks", "self_checks", "all_at_once",
        "main_thread_records_in_a_late_exit_handler"])
def test_exit_with_daemon_threads_inside_calls(tmp_path, fils):
    script = tmp_path / "enfant.py"
    script.write_text(ENFANT)
    echecs = []
    en_cours = []

    def terminer(enfant, delai, debut):
        try:
            _, erreurs = enfant.communicate(timeout=max(0.0, debut + LIMITE - time.monotonic()))
        except subprocess.TimeoutExpired:
            enfant.kill()
            _, erreurs = enfant.communicate()
            echecs.append("délai %.3f s : pas de fin en %d s" % (delai, LIMITE))
            return
        if enfant.returncode != 0 or erreurs:
            echecs.append("délai %.3f s : statut %d, %r" % (delai, enfant.returncode, erreurs))

    for delai in DELAIS * 2:
        if len(en_cours) == A_LA_FOIS:
            terminer(*en_cours.pop(0))
        enfant = subprocess.Popen([sys.executable, str(script), fils, str(delai)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        en_cours.append((enfant, delai, time.monotonic()))
    for enfant, delai, debut in en_cours:
        terminer(enfant, delai, debut)
    assert not echecs, "\n".join(echecs)
