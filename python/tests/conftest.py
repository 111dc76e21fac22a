"""The suite plays against the stand-in frameworks' tone: it names their platform itself, before
the module makes any recorder, so that it runs the same from ctest and by hand, and its children
inherit the choice."""

import os

os.environ["QUORVEL_PLATEFORME"] = "macos"
