"""The benchmark runner's table, JSON file and --check logic, on fabricated results."""

import json
import math

import pytest


def make_suites(Result, *, fast=True, with_missing_suite=False):
    def parsing(repeats):
        ours = 0.002 if fast else 0.5
        return [
            Result("parsing", "build", ours, {"lark": 0.2, "ply": 0.15},
                   targets={"lark": 50, "ply": 50}, limits={"ours": 0.1},
                   info={"states": 386}),
            Result("parsing", "slr c", None, info={"conflict": "SLRShiftReduceConflictException"}),
            Result("parsing", "loop", 0.3, {"lark": 1.0}, limits={"loop_us_per_token": 1.0},
                   info={"loop_us_per_token": 0.3 if fast else 1.7}),
        ]

    suites = {"parsing": parsing}
    if with_missing_suite:
        def automata(repeats):
            raise ModuleNotFoundError("No module named 'tavrik.automaton.automaton'")
        suites["automata"] = automata
    return suites


def test_all_targets_met_passes_check(bench, tmp_path, capsys):
    run, Result = bench
    out = tmp_path / "results.json"
    assert run.main(["--check", "--json", str(out)], suites=make_suites(Result)) == 0
    printed = capsys.readouterr().out
    header = printed.splitlines()[0].split()
    assert header[:5] == ["suite", "workload", "ours", "lark", "ply"]
    assert "(100x)" in printed and "conflict (expected)" in printed
    assert "Missed targets" not in printed

    data = json.loads(out.read_text())
    first, conflict, loop = data["results"]
    assert first["ratios"] == {"lark": pytest.approx(100), "ply": pytest.approx(75)}
    assert first["status"] == "pass" and first["misses"] == []
    assert first["info"] == {"states": 386}
    assert conflict["ours"] is None and conflict["status"] == "conflict (expected)"
    assert loop["status"] == "pass"
    assert data["repeats"] == 5 and "versions" in data["environment"]


def test_missed_targets_and_limits_fail_only_under_check(bench, tmp_path, capsys):
    run, Result = bench
    out = tmp_path / "r.json"
    suites = make_suites(Result, fast=False)
    assert run.main(["--json", str(out)], suites=suites) == 0
    assert run.main(["--check", "--json", str(out)], suites=suites) == 1
    printed = capsys.readouterr().out
    assert "build: 0.4x lark, target 50x" in printed
    assert "build: 0.3x ply, target 50x" in printed
    assert "build: ours = 0.5, limit 0.1" in printed
    assert "loop: loop_us_per_token = 1.7, limit 1" in printed
    statuses = [r["status"] for r in json.loads(out.read_text())["results"]]
    assert statuses == ["MISS", "conflict (expected)", "MISS"]


def test_unimportable_or_failing_suite_is_reported_not_raised(bench, tmp_path, capsys):
    run, Result = bench

    def broken(repeats):
        raise ZeroDivisionError("boom")

    suites = make_suites(Result, with_missing_suite=True)
    suites["broken"] = broken
    out = tmp_path / "r.json"
    assert run.main(["--check", "--json", str(out)], suites=suites) == 1
    captured = capsys.readouterr()
    assert "not available" in captured.out
    assert "suite automata: 1 workload not available (ModuleNotFoundError" in captured.out
    assert "(whole suite): failed (ZeroDivisionError: boom)" in captured.out
    results = json.loads(out.read_text())["results"]
    assert [r["status"] for r in results[-2:]] == ["not available", "FAILED"]
    # without the broken suites, the check passes again
    assert run.main(["--check", "--only", "parsing", "--json", str(out)], suites=suites) == 0


def test_unavailable_result_counts_as_miss_but_keeps_peer_figures(bench, tmp_path):
    run, Result = bench
    result = Result("parsing", "build", None, {"lark": 0.2}, targets={"lark": 50},
                    unavailable="ModuleNotFoundError: tavrik.parser.sholvar")
    assert result.ratio("lark") is None
    assert result.misses() == ["build: not available (ModuleNotFoundError: tavrik.parser.sholvar)"]
    out = tmp_path / "r.json"
    assert run.main(["--check", "--json", str(out)], suites={"parsing": lambda r: [result]}) == 1
    saved = json.loads(out.read_text())["results"][0]
    assert saved["peers"] == {"lark": 0.2} and saved["ratios"] == {"lark": None}


@pytest.mark.parametrize("argv", [["--only", "nope"], ["--repeats", "0"]])
def test_bad_arguments_exit_with_usage_error(bench, argv, tmp_path):
    run, Result = bench
    with pytest.raises(SystemExit) as exc:
        run.main([*argv, "--json", str(tmp_path / "r.json")], suites=make_suites(Result))
    assert exc.value.code == 2


def test_repeats_reach_the_suites_and_json_has_no_nan(bench, tmp_path):
    run, Result = bench
    seen = []

    def suite(repeats):
        seen.append(repeats)
        return [Result("s", "w", 0.0, {"lark": 1.0}, info={"x": math.nan})]

    out = tmp_path / "r.json"
    assert run.main(["--repeats", "3", "--json", str(out)], suites={"s": suite}) == 0
    assert seen == [3]
    text = out.read_text()
    assert "NaN" not in text and "Infinity" not in text
    saved = json.loads(text)["results"][0]
    assert saved["ratios"] == {"lark": None} and saved["info"] == {"x": None}


def test_suites_are_discovered_by_file_name(bench):
    run, Result = bench
    assert run.discover()["parsing"] == "bench.suite_parsing"
