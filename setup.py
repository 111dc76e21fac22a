"""`pip install .`: the module quorvel_capture, built by the project's own CMake.

The module target alone is configured and built in a temporary folder, for the interpreter that
runs this build, with the capture component linked in. On Linux the stand-in frameworks
(libdoublure_macos.so, what QUORVEL_PLATEFORME=macos captures from) are installed beside the
module, which finds them there through its run path ($ORIGIN). setuptools' own work folders go
to a temporary folder too, so that the build writes nothing into the sources.
"""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

RACINE = Path(__file__).resolve().parent
TRAVAIL = tempfile.mkdtemp(prefix="quorvel-pip-")
atexit.register(shutil.rmtree, TRAVAIL, ignore_errors=True)


def version():
    """The project's version, as the top-level CMakeLists.txt declares it."""
    texte = (RACINE / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(\w+ VERSION ([0-9.]+)", texte).group(1)


class ConstructionCMake(build_ext):
    def build_extension(self, ext):
        cible = Path(self.get_ext_fullpath(ext.name))
        with tempfile.TemporaryDirectory(prefix="quorvel-cmake-") as construction:
            configurer = [
                "cmake", "-S", str(RACINE), "-B", construction,
                "-DCMAKE_BUILD_TYPE=Release",
                "-DPython3_EXECUTABLE=" + sys.executable,
                "-DQUORVEL_BENCH=OFF",
            ]
            if shutil.which("ninja"):
                configurer += ["-G", "Ninja"]
            if sys.platform.startswith("linux"):
                # Built with the run path it is installed with: the stand-in beside it.
                configurer += ["-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON", "-DCMAKE_INSTALL_RPATH=$ORIGIN"]
            sortie = subprocess.run(configurer, check=True, stdout=subprocess.PIPE, text=True).stdout
            print(sortie, end="", flush=True)
            # The project builds the module only where it finds what it needs, and says so.
            absent = [l for l in sortie.splitlines() if "quorvel_capture : non construit" in l]
            if absent:
                sys.exit(absent[0].lstrip("- "))
            construire = ["cmake", "--build", construction, "--target", "quorvel_capture"]
            if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
                construire += ["--parallel", str(os.cpu_count() or 1)]
            subprocess.run(construire, check=True)

            (module,) = Path(construction, "python").glob("quorvel_capture*.so")
            cible.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(module, cible)
            doublure = Path(construction, "bin", "libdoublure_macos.so")
            if doublure.exists():
                shutil.copy2(doublure, cible.parent / doublure.name)


setup(
    version=version(),
    packages=[],
    py_modules=[],
    ext_modules=[Extension("quorvel_capture", sources=[])],
    cmdclass={"build_ext": ConstructionCMake},
    options={
        "egg_info": {"egg_base": TRAVAIL},
        "build": {"build_base": os.path.join(TRAVAIL, "build")},
    },
)
