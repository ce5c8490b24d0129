"""Every public class and operation of the automaton, lexer and regex modules says what it
does: help() shows a docstring beyond the signature line (which nanobind writes first)."""

import importlib
import inspect

import pytest

MODULES = ["tavrik.automaton.automaton", "tavrik.lexer.dumarel", "tavrik.lexer.lexer",
           "tavrik.regex.brennic", "tavrik.regex.engine"]

# Operators and the constructor are public although their names begin with an underscore;
# the other special methods come from type slots and carry the interpreter's own texts.
PUBLIC_DUNDERS = {"__init__", "__or__", "__and__", "__add__", "__iadd__", "__str__", "__repr__"}


def described(obj) -> bool:
    doc = inspect.getdoc(obj) or ""
    name = getattr(obj, "__name__", "")
    if doc.startswith(name + "(") or doc.startswith("("):  # nanobind: the signature comes first
        doc = doc.partition("\n\n")[2]
    return bool(doc.strip())


def members(module_name):
    module = importlib.import_module(module_name)
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module_name:
            continue
        if isinstance(value, type):
            yield name, value
            for attr, member in vars(value).items():
                if attr.startswith("_") and attr not in PUBLIC_DUNDERS:
                    continue
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                if callable(member) or isinstance(member, property) or type(member).__name__ == "nb_property":
                    yield f"{name}.{attr}", member
        elif callable(value):
            yield name, value


@pytest.mark.parametrize("module_name", MODULES)
def test_public_classes_and_operations_have_docstrings(module_name):
    found = list(members(module_name))
    assert found
    assert [name for name, obj in found if not described(obj)] == []
