"""The examples that go from text to tree with the rule-based lexers run as documented."""

import runpy
from pathlib import Path


EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run(name, capsys):
    runpy.run_path(str(EXAMPLES / name), run_name="__main__")
    return capsys.readouterr().out


def test_calculator_reports_an_invalid_character_beside_the_syntax_errors(capsys):
    out = run("calculator.py", capsys)
    assert "LALR1 2 * (3 + 4) - 10 / 4 = 11.5\n" in out
    assert "LEXICAL ERROR at line 2, column 3: Invalid token" in out
    assert "SYNTAX ERROR at line 1, column 5" in out


def test_outline_prints_the_tree_of_an_indented_text(capsys):
    out = run("outline.py", capsys).splitlines()
    assert out[0].startswith("server NL IDENT listen 8080 NL routes NL IDENT / index.html NL")
    assert out[0].endswith("DEDENT EOF")
    assert out[1:6] == ["server  (line 1)", "  listen 8080  (line 2)", "  routes  (line 3)",
                        "    / index.html  (line 4)", "    /api api.handler  (line 5)"]
    assert out[-1] == "errors: none"
