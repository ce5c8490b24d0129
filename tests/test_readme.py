"""The README's code and the examples as a user meets them: the README's ```python blocks,
in the order they stand, make one program that runs to its end and prints what the README
says it prints, mypy finds no error in that program or in examples/ when it reads the
package's own stubs, and CI runs the quick start's test command."""

import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tokenize
import tomllib

import pytest

import tavrik

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
CI = ROOT / ".ci" / "run"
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


def sh_blocks(heading: str) -> list[list[str]]:
    """The lines of each ```sh block of the README's section `heading` (a "## " heading)."""
    text = README.read_text(encoding="utf-8")
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return [block.strip().splitlines() for block in re.findall(r"^```sh\n(.*?)^```$", section, re.S | re.M)]


def quick_start() -> list[str]:
    """The commands of the README's quick start, one a line."""
    return sh_blocks("Quick start")[0]


def test_the_quick_start_installs_into_a_virtual_environment_of_its_own():
    # A distribution's Python may refuse to install anything outside a virtual environment:
    # each command makes (or reuses) one and runs everything from it, so that either works
    # pasted alone into a fresh shell.
    commands = quick_start()
    assert len(commands) == 2
    for command in commands:
        first, *rest = [step.strip() for step in command.split("&&")]
        assert first == "python3 -m venv .venv"
        assert rest and all(step.startswith(".venv/bin/") for step in rest), command


def test_ci_runs_the_quick_start_test_command():
    lines = [line.strip() for line in CI.read_text(encoding="utf-8").splitlines()]
    assert quick_start()[1] in lines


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


def test_the_development_commands_install_what_they_use_at_the_pins_of_ci_and_the_test_extra():
    install = [line.split() for line in sh_blocks("Development")[0] if " install " in line]
    assert len(install) == 1 and install[0][:2] == [".venv/bin/pip", "install"], install
    named = set(install[0][2:])
    test_extra = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    ci = re.search(r"-m pip install -q (.*)", CI.read_text(encoding="utf-8"))
    assert ci is not None
    wanted = set(test_extra["project"]["optional-dependencies"]["test"]) | set(ci.group(1).split())
    assert {"cmake", "ninja", "pytest"} <= {pin.split("==")[0] for pin in wanted}
    assert wanted <= named
