"""The README's code and the examples as a user meets them: the README's ```python blocks,
in the order they stand, make one program that runs to its end and prints what the README
says it prints, and mypy finds no error in that program or in examples/ when it reads the
package's own stubs."""

import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tokenize

import pytest

import tavrik

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
EXAMPLES = ROOT / "examples"
PACKAGE = pathlib.Path(tavrik.__file__).resolve().parent

_BLOCK = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)


def readme_program() -> str:
    """The README's python blocks joined into one program, each block on its own lines of
    the README (everything else blanked), so that errors name README line numbers."""
    text = README.read_text(encoding="utf-8")
    lines = [""] * (text.count("\n") + 1)
    for block in _BLOCK.finditer(text):
        first = text.count("\n", 0, block.start(1))
        for i, line in enumerate(block.group(1).splitlines()):
            lines[first + i] = line
    return "\n".join(lines)


def stated_outputs(program: str) -> dict[int, str]:
    """README line -> the output that line's comment states: a line that starts with a call
    of `print` and ends with a comment states that the call prints the comment's text."""
    comments = {}
    for token in tokenize.generate_tokens(io.StringIO(program).readline):
        if token.type == tokenize.COMMENT:
            comments[token.start[0]] = token.string[1:].strip()
    lines = program.splitlines()
    return {number: text for number, text in comments.items()
            if re.match(r"\s*print\(", lines[number - 1])}


def test_readme_blocks_run_and_print_what_they_state():
    program = readme_program()
    assert "import tavrik" in program or "from tavrik" in program  # the extractor found the blocks
    printed: dict[int, list[str]] = {}

    def record(*args, **kwargs) -> None:
        """`print` for the blocks: what each call prints, by the README line of the call."""
        out = io.StringIO()
        print(*args, **{**kwargs, "file": out})
        printed.setdefault(sys._getframe(1).f_lineno, []).append(out.getvalue().rstrip("\n"))

    exec(compile(program, str(README), "exec"), {"__name__": "readme", "print": record})
    stated = stated_outputs(program)
    assert len(stated) >= 10  # the blocks' print lines were found
    wrong = {line: (text, printed.get(line)) for line, text in stated.items()
             if printed.get(line) != [text]}
    assert wrong == {}, "README line: (stated, printed)"


def _stub_copy(root: pathlib.Path) -> pathlib.Path:
    """What mypy reads of the package under test (stubs, Python files, py.typed), copied
    apart: the installed package or the in-place build, whichever the tests import, and
    never a source tree without built modules that happens to stand in the working
    directory. Errors in the stubs themselves are reported too."""
    target = root / "tavrik"
    for path in PACKAGE.rglob("*"):
        if path.suffix in (".pyi", ".py") or path.name == "py.typed":
            if "__pycache__" not in path.parts:
                dest = target / path.relative_to(PACKAGE)
                dest.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(path, dest)
    return root


@pytest.mark.skipif(not any(PACKAGE.rglob("*.pyi")), reason="this build generates no stubs (the sanitizer build)")
def test_mypy_accepts_the_readme_and_the_examples(tmp_path):
    program = pathlib.Path("program", "readme.py")  # relative to tmp_path, where mypy runs
    (tmp_path / program).parent.mkdir()
    (tmp_path / program).write_text(readme_program(), encoding="utf-8")
    env = dict(os.environ, MYPYPATH=str(_stub_copy(tmp_path / "site")))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "", "--cache-dir", str(tmp_path / "cache"),
         "--check-untyped-defs", "--allow-redefinition", "--no-color-output", str(program), str(EXAMPLES)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    report = (result.stdout + result.stderr).replace(str(program), "README.md")
    assert result.returncode == 0, report
