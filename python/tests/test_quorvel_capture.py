"""The Python module against the stand-in frameworks, whose other applications play a 440 Hz
tone at -12 dBFS."""

import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quorvel_capture as qc

TAUX = 16000
FREQUENCE = 440.0
AMPLITUDE = 10 ** (-12 / 20)  # -12 dBFS peak
BLOC = 1600  # 0.1 s, one piece


@pytest.fixture(scope="module")
def doublure():
    """The stand-in's controls, in the copy that the module loaded."""
    lib = ctypes.CDLL("libdoublure_macos.so", mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    yield lib
    lib.doublure_systeme_reinitialiser()


def premier_son(r, essais=40):
    """Records 0.1 s blocks until the stream's sound arrives (the first start answers late)."""
    for _ in range(essais):
        a = r.record(BLOC)
        if np.max(np.abs(a)) > AMPLITUDE / 2:
            return a
    pytest.fail("aucun son de la doublure après %d blocs" % essais)


def composante(x, debut):
    """Complex amplitude of the tone in x, its phase taken from absolute frame `debut`."""
    n = np.arange(debut, debut + len(x))
    return 2.0 / len(x) * np.sum(x * np.exp(-2j * np.pi * FREQUENCE * n / TAUX))


@pytest.mark.parametrize("numframes", [0, 1, BLOC, 2 * BLOC + 7], ids=["empty", "one", "block", "several"])
def test_shape_and_type(numframes):
    with qc.Enregistreur(TAUX) as r:
        a = r.record(numframes)
    assert a.shape == (numframes, 1)
    assert a.dtype == np.float32
    assert not a.flags.writeable


def test_the_block_is_the_stand_ins_sound():
    with qc.Enregistreur(TAUX) as r:
        assert r.taux == TAUX
        assert qc.alerte() is None
        premier_son(r)
        # One second, gathered from ten pieces: the tone must run through them without a frame
        # lost, doubled or zeroed, so each piece shows the same amplitude and phase.
        a = r.record(TAUX)[:, 0].astype(np.float64)
    spectre = np.abs(np.fft.rfft(a))
    assert np.fft.rfftfreq(len(a), 1 / TAUX)[np.argmax(spectre)] == pytest.approx(FREQUENCE, abs=1)
    assert np.max(np.abs(a)) == pytest.approx(AMPLITUDE, rel=0.05)
    assert np.count_nonzero(np.diff(np.signbit(a))) == pytest.approx(2 * FREQUENCE, abs=4)
    morceaux = [composante(a[k:k + BLOC], k) for k in range(0, TAUX, BLOC)]
    for k, c in enumerate(morceaux):
        assert abs(c) == pytest.approx(AMPLITUDE, rel=0.02), "morceau %d" % k
        assert abs(np.angle(c / morceaux[0])) < 0.02, "morceau %d" % k


def test_a_slice_is_a_view_without_a_copy():
    with qc.Enregistreur(TAUX) as r:
        a = premier_son(r)
        b = r.record(BLOC)
    for x in (a, b):
        assert not x.flags.owndata
        assert not x.flags.writeable
        assert type(x.base).__name__ == "PyCapsule"
        with pytest.raises(ValueError):
            x[0, 0] = 1.0
    assert a.base is not b.base
    assert not np.shares_memory(a, b)
    # The keeper holds the samples after the recorder is gone.
    copie = np.array(a)
    del r
    assert np.array_equal(a, copie)


PLAGE = " (il faut de 23.4375 à 10000000 hertz)"
ERREURS = [
    ("zero_rate", lambda: qc.Enregistreur(0), "taux d'échantillonnage invalide : 0" + PLAGE),
    ("rate_too_low", lambda: qc.Enregistreur(23), "taux d'échantillonnage invalide : 23" + PLAGE),
    ("rate_just_too_low", lambda: qc.Enregistreur(np.nextafter(23.4375, 0)),
     "taux d'échantillonnage invalide : 23.437499999999996" + PLAGE),
    ("smallest_rate", lambda: qc.Enregistreur(5e-324), "taux d'échantillonnage invalide : 5e-324" + PLAGE),
    ("negative_rate", lambda: qc.Enregistreur(-1.5), "taux d'échantillonnage invalide : -1.5" + PLAGE),
    ("nan_rate", lambda: qc.Enregistreur(float("nan")), "taux d'échantillonnage invalide : nan" + PLAGE),
    ("rate_too_high", lambda: qc.Enregistreur(10000001), "taux d'échantillonnage invalide : 10000001" + PLAGE),
    ("negative_frames", lambda: qc.Enregistreur(TAUX).record(-1), "nombre de trames négatif : -1"),
    ("block_too_long", lambda: qc.Enregistreur(TAUX).record(TAUX * 3600 + 1),
     "bloc trop long : 57600001 trames, plus d'une heure de son"),
    ("trial_rate", lambda: qc.essai_paquet(taux=5),
     "essai de paquet : taux invalide (il faut de 10 à 1 000 000 Hz)"),
    ("trial_channels", lambda: qc.essai_paquet(canaux=65),
     "essai de paquet : nombre de canaux invalide (il faut de 1 à 64)"),
]


@pytest.mark.parametrize("appel,message", [e[1:] for e in ERREURS], ids=[e[0] for e in ERREURS])
def test_errors_keep_their_kind_and_message(appel, message):
    with pytest.raises(qc.ValeurInvalide) as e:
        appel()
    assert type(e.value) is qc.ValeurInvalide
    assert isinstance(e.value, qc.ErreurCapture) and isinstance(e.value, ValueError)
    assert str(e.value) == message


def test_the_rates_at_both_ends_are_taken():
    assert (qc.TAUX_MINIMAL, qc.TAUX_MAXIMAL) == (23.4375, 1e7)
    for taux in (qc.TAUX_MINIMAL, qc.TAUX_MAXIMAL):
        assert qc.Enregistreur(taux).taux == taux


@pytest.mark.parametrize("nom,parent", [
    ("ErreurExecution", "ErreurCapture"),
    ("DelaiDepasse", "ErreurCapture"),
    ("ValeurInvalide", "ErreurCapture"),
    ("DivisionParZero", "ErreurCapture"),
    ("AutorisationRefusee", "ErreurExecution"),
    ("PaquetImpossible", "ErreurExecution"),
])
def test_the_kinds_follow_the_components(nom, parent):
    classe = getattr(qc, nom)
    assert classe.__name__ == nom
    assert classe.__bases__[0] is getattr(qc, parent)
    assert issubclass(classe, Exception) and not issubclass(qc.ErreurCapture, classe)


def test_a_refused_permission_gives_the_alert_and_silence(doublure):
    doublure.doublure_autorisation_donner(0)
    try:
        with qc.Enregistreur(TAUX) as r:
            assert qc.alerte() == qc.MESSAGE_AUTORISATION
            a = r.record(2 * BLOC)
        assert a.shape == (2 * BLOC, 1) and not np.any(a)
    finally:
        doublure.doublure_systeme_reinitialiser()
    with qc.Enregistreur(TAUX):
        assert qc.alerte() is None


@pytest.mark.parametrize("taux,canaux,entrelace", [
    (16000, 1, False), (48000, 2, True), (48000, 2, False), (44100, 1, False), (32000, 4, False),
])
def test_packet_trial(taux, canaux, entrelace):
    attendu, obtenu = qc.essai_paquet(taux=taux, canaux=canaux, entrelace=entrelace)
    for x in (attendu, obtenu):
        assert x.shape == (1600,) and x.dtype == np.float32 and not x.flags.writeable
    np.testing.assert_array_equal(obtenu, attendu)
    if taux == 16000:
        assert attendu[0] == np.float32(-0.5) and attendu[-1] == np.float32(0.5)


def test_self_check_returns_its_report():
    rapport = qc.verifier()
    assert isinstance(rapport, str) and rapport.startswith("ScreenCaptureKit prêt")


@pytest.mark.parametrize("plateforme, raison",
                         [("pulse", "PulseAudio"), ("bogus", "plateforme de capture inconnue")],
                         ids=["pulse_without_server", "unknown_platform"])
def test_self_check_is_the_chosen_platforms(monkeypatch, plateforme, raison):
    # Without its sound server, or for a platform that does not exist, the check fails: it
    # never gives another platform's report.
    monkeypatch.setenv("QUORVEL_PLATEFORME", plateforme)
    monkeypatch.setenv("PULSE_SERVER", "unix:/nulle/part")
    with pytest.raises(qc.ErreurCapture) as erreur:
        qc.verifier()
    assert raison in str(erreur.value)


def test_another_thread_runs_during_record(doublure):
    # Without the permission, record sleeps through silence; the other thread counts its turns
    # millisecond by millisecond, and must have run well inside each wait.
    origine = time.monotonic()
    par_ms = [0] * 10000
    fin = threading.Event()

    def compter():
        while not fin.is_set():
            k = int((time.monotonic() - origine) * 1000)
            if k < len(par_ms):
                par_ms[k] += 1

    def tours_entre(debut, fin_attente, marge=0.01):
        return sum(par_ms[int((debut + marge - origine) * 1000):int((fin_attente - marge - origine) * 1000)])

    doublure.doublure_autorisation_donner(0)
    fil = threading.Thread(target=compter)
    fil.start()
    try:
        with qc.Enregistreur(TAUX) as r:
            r.record(BLOC)  # after the refused start attempt
            for numframes in (BLOC, TAUX):
                debut = time.monotonic()
                a = r.record(numframes)
                fin_attente = time.monotonic()
                assert not np.any(a)
                # Silence is paced (time spent between calls is taken off the next wait).
                assert fin_attente - debut > numframes / TAUX / 2
                assert tours_entre(debut, fin_attente) > 100, "%d trames" % numframes
    finally:
        fin.set()
        fil.join()
        doublure.doublure_systeme_reinitialiser()


def test_a_second_thread_is_refused_during_record():
    with qc.Enregistreur(TAUX) as r:
        resultat = {}

        def enregistrer():
            while True:
                try:
                    resultat["bloc"] = r.record(2 * TAUX)
                    return
                except RuntimeError:
                    pass  # the main thread held it for an instant: try again

        fil = threading.Thread(target=enregistrer)
        fil.start()
        refus = None
        while fil.is_alive() and refus is None:
            try:
                r.record(0)
            except RuntimeError as e:
                refus = e
        fil.join()
    assert refus is not None and "déjà utilisé" in str(refus)
    assert resultat["bloc"].shape == (2 * TAUX, 1)


ENFANT = """
import time, quorvel_capture as qc
with qc.Enregistreur(16000) as r:
    r.record(1600)
    print(time.monotonic(), flush=True)
    r.record(160000)
print("fini", flush=True)
"""


def test_ctrl_c_interrupts_a_long_record(tmp_path):
    script = tmp_path / "enfant.py"
    script.write_text(ENFANT)
    enfant = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        debut = float(enfant.stdout.readline())
        # The 10 s record is under way: its first pieces are being waited for without the GIL.
        reste = debut + 0.5 - time.monotonic()
        if reste > 0:
            time.sleep(reste)
        signale = time.monotonic()
        enfant.send_signal(signal.SIGINT)
        sortie, erreurs = enfant.communicate(timeout=10)
        latence = time.monotonic() - signale
    finally:
        enfant.kill()
    print("Ctrl-C -> fin du processus : %.3f s" % latence)
    assert signale - debut < 2
    assert enfant.returncode == -signal.SIGINT
    assert "KeyboardInterrupt" in erreurs and "r.record(160000)" in erreurs
    assert "fini" not in sortie
    # Within 0.2 s on an idle machine; the bound leaves room for a loaded CI machine.
    assert latence < 1.0
