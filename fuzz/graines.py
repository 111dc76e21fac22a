#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz programs into fuzz/corpus/<program>/ (run once; the
files are kept in the tree). Each seed follows the input layout described at the top of its
program's source."""
import math
import os
import struct

ICI = os.path.dirname(os.path.abspath(__file__))


def ecrire(programme, nom, octets):
    dossier = os.path.join(ICI, "corpus", programme)
    os.makedirs(dossier, exist_ok=True)
    with open(os.path.join(dossier, nom), "wb") as f:
        f.write(octets)


def sinus(n, canaux=1, amplitude=0.5):
    return [amplitude * math.sin(2 * math.pi * 440 * (i // canaux) / 16000 + (i % canaux))
            for i in range(n * canaux)]


def f32(valeurs):
    return b"".join(struct.pack("<f", v) for v in valeurs)


def f64(valeurs):
    return b"".join(struct.pack("<d", v) for v in valeurs)


def i16(valeurs):
    return b"".join(struct.pack("<h", int(v * 32767)) for v in valeurs)


def i32(valeurs):
    return b"".join(struct.pack("<i", int(v * 2147483647)) for v in valeurs)


# en_mono: bit count choice (0:16 1:32 2:64 3:8 4:24), flags (1 float, 2 interleaved),
# channels, frame count, bytes.
def mono(choix, drapeaux, canaux, trames, octets):
    return struct.pack("<BBhi", choix, drapeaux, canaux, trames) + octets


ecrire("fuzz_en_mono", "f32_mono", mono(1, 3, 1, 8, f32(sinus(8))))
ecrire("fuzz_en_mono", "f32_stereo_entrelace", mono(1, 3, 2, 8, f32(sinus(8, 2))))
ecrire("fuzz_en_mono", "f32_stereo_separe", mono(1, 1, 2, 8, f32(sinus(8, 2)) + f32([0.25])))
ecrire("fuzz_en_mono", "f32_neuf_voies", mono(1, 3, 9, 4, f32(sinus(4, 9))))
ecrire("fuzz_en_mono", "f64_trois_voies", mono(2, 3, 3, 5, f64(sinus(5, 3))))
ecrire("fuzz_en_mono", "i16_stereo", mono(0, 2, 2, 6, i16(sinus(6, 2))))
ecrire("fuzz_en_mono", "i32_quatre_voies_separe", mono(1, 0, 4, 3, i32(sinus(3, 4))))
ecrire("fuzz_en_mono", "f32_tronque", mono(1, 3, 1, 2, f32([0.5]) + b"\x01\x02"))
ecrire("fuzz_en_mono", "vingt_quatre_bits", mono(4, 2, 2, 2, bytes(12)))


# Resampler: rates as (3, index) with 0:16000 1:44100 2:48000 3:8000 4:32000 5:192000 6:0
# 7:22050, or (0, raw f64), (2, u32 mHz); sample kind; blocks of int16.
def usuel(i):
    return struct.pack("<BB", 3, i)


def blocs(*longueurs):
    sortie = b""
    for n in longueurs:
        sortie += struct.pack("<H", n) + i16(sinus(n))
    return sortie


ecrire("fuzz_reechantillonneur", "48k_16k", usuel(2) + usuel(0) + b"\x00" + blocs(5, 7, 2, 0, 9))
ecrire("fuzz_reechantillonneur", "44k1_16k", usuel(1) + usuel(0) + b"\x00" + blocs(441, 10, 1, 0, 3))
ecrire("fuzz_reechantillonneur", "8k_16k", usuel(3) + usuel(0) + b"\x00" + blocs(80, 1, 5))
ecrire("fuzz_reechantillonneur", "egaux", usuel(0) + usuel(0) + b"\x00" + blocs(16, 0))
ecrire("fuzz_reechantillonneur", "source_nulle", usuel(6) + usuel(0) + b"\x00" + blocs(4))
ecrire("fuzz_reechantillonneur", "presque_entier",
       struct.pack("<Bd", 0, 48000.00001) + usuel(0) + b"\x00" + blocs(7, 8))
ecrire("fuzz_reechantillonneur", "192k_16k_grand",
       usuel(5) + usuel(0) + b"\x02" + blocs(25, 30))
ecrire("fuzz_reechantillonneur", "millihertz",
       struct.pack("<BI", 2, 22050500) + usuel(3) + b"\x00" + blocs(20, 20))


# Reception: recorder rate choice (0:16000 1:48000 2:44100 3:8000), then packets.
def paquet(trames, taux_index, canaux, choix_bits, drapeaux, octets, interrupteurs=0):
    return (struct.pack("<Bh", interrupteurs, trames) + usuel(taux_index) +
            struct.pack("<BBBH", canaux, choix_bits, drapeaux, len(octets)) + octets)


ecrire("fuzz_reception", "mono_16k", b"\x00" + paquet(8, 0, 1, 0, 9, f32(sinus(8))) * 3)
ecrire("fuzz_reception", "stereo_48k",
       b"\x00" + paquet(9, 2, 2, 0, 9, f32(sinus(9, 2))) + paquet(4, 2, 2, 0, 9, f32(sinus(4, 2))))
ecrire("fuzz_reception", "voies_separees_44k1",
       b"\x00" + paquet(12, 1, 2, 0, 41, f32(sinus(12, 2))) * 2)
ecrire("fuzz_reception", "entiers_16",
       b"\x00" + paquet(6, 0, 2, 1, 12, i16(sinus(6, 2))))
ecrire("fuzz_reception", "sans_description",
       b"\x00" + paquet(4, 0, 1, 0, 9, f32(sinus(8)), interrupteurs=4) + paquet(4, 0, 1, 0, 9, f32(sinus(4))))
ecrire("fuzz_reception", "copie_ratee_puis_bonne",
       b"\x00" + paquet(4, 0, 1, 0, 9, f32(sinus(4)), interrupteurs=16) + paquet(4, 0, 1, 0, 9, f32(sinus(4))))
ecrire("fuzz_reception", "redemarrage",
       b"\x00" + paquet(4, 0, 1, 0, 9, f32(sinus(4))) +
       paquet(6, 1, 2, 1, 12, i16(sinus(6, 2)), interrupteurs=32) + paquet(0, 0, 1, 0, 9, b""))
ecrire("fuzz_reception", "grand_paquet_8k",
       b"\x01" + paquet(2000, 3, 1, 0, 9, f32(sinus(2000))))
# A packet at a very low rate fills more than the queue's bound on its own; a failed packet
# after it must leave that chunk as it is.
def paquet_hz(trames, hz, canaux, choix_bits, drapeaux, octets, interrupteurs=0):
    return (struct.pack("<BhBI", interrupteurs, trames, 1, hz) +
            struct.pack("<BBBH", canaux, choix_bits, drapeaux, len(octets)) + octets)


ecrire("fuzz_reception", "paquet_demesure_puis_echec",
       b"\x01" + paquet_hz(4095, 100, 1, 1, 12, i16(sinus(4095))) +
       paquet_hz(1, 100, 1, 1, 12, i16(sinus(1)), interrupteurs=16))
