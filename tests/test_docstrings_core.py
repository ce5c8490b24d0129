"""help() tells what each public class and operation of the core, grammar, analysis and
parser modules does: a docstring beyond the signature line, on the class and on every
public operation and property it defines."""

import importlib
import inspect

import pytest

MODULES = [
    "tavrik.common.types", "tavrik.common.table", "tavrik.analysis.error", "tavrik.analysis.context",
    "tavrik.analysis.visitor", "tavrik.analysis.lexical", "tavrik.grammar.grammar", "tavrik.parser.veskol",
    "tavrik.parser.kestrafe", "tavrik.parser.orrimet", "tavrik.parser.parser", "tavrik.parser.sholvar",
    "tavrik.common.enums", "tavrik.analysis.enums", "tavrik.parser.enums",
]

# Operations with a leading underscore that subclasses implement or call.
FOR_SUBCLASSES = {"_check", "_check_context_type", "_get_selector"}


def _public_classes():
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if isinstance(value, type) and not name.startswith("_") and value.__module__ == module_name:
                yield f"{module_name}.{name}", value


CLASSES = dict(_public_classes())


def _operations(cls):
    """The operations and properties the class defines itself (slot wrappers aside: their
    behaviour is told in the class docstring)."""
    for name, member in vars(cls).items():
        if name.startswith("_") and name != "__init__" and name not in FOR_SUBCLASSES:
            continue
        if isinstance(member, (property, staticmethod)) or inspect.isfunction(member) \
                or type(member).__module__ == "nanobind":
            yield name, member


def _text(name, member):
    """The docstring without the signature line that nanobind puts first."""
    doc = inspect.cleandoc(getattr(member, "__doc__", None) or "")
    if type(member).__module__ == "nanobind" and doc.startswith(name + "("):
        doc = doc.partition("\n")[2]
    return doc.strip()


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_help_tells_what_the_class_and_its_operations_do(name):
    cls = CLASSES[name]
    assert _text(cls.__name__, cls), f"{name} has no docstring"
    undocumented = [op for op, member in _operations(cls) if not _text(op, member)]
    assert not undocumented, f"{name}: {undocumented}"
