"""What the package prints when the interpreter ends."""

import os
import subprocess
import sys
from pathlib import Path

import tavrik


def test_the_end_of_the_interpreter_prints_nothing():
    # The regular-expression engine keeps its parser, lexer and symbols for the life of the
    # process; the binding runtime must not list them (or anything else) as leaks at exit.
    # The child imports the same build as this test, whatever the working directory holds.
    home = str(Path(tavrik.__file__).resolve().parent.parent)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (home, env.get("PYTHONPATH")) if p)
    code = "from tavrik.regex.engine import RegexEngine; RegexEngine.Parse('(a|b)*c').accept(list('abc'))"
    done = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
