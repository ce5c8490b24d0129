"""Shared fixtures of the parser tests.

Items and states: text hashes and state identities. Parser construction: grammars written
as text, run through the compact construction core (the internal ``_lrcore`` hook), a slow
item-by-item reference construction that follows the textbook algorithms literally
(closures item by item, LALR(1) lookaheads propagated sweep after sweep) to cross-check the
core, and library grammars built from the same text format.
Parser runtime: hand-written parser tables."""

import hashlib
from types import SimpleNamespace

import pytest

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import Production as _Production


def _text_hash(text: str) -> int:
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    value = int.from_bytes(digest[4:8], "big")
    return value - (1 << 32) if value >= (1 << 31) else value


@pytest.fixture
def text_hash():
    """The 32-bit hash every value type stores: digest bytes 4..7, big-endian, signed."""
    return _text_hash


@pytest.fixture
def host_hash():
    """What hash() reports for a value whose stored hash is text_hash(text)."""

    def host_hash(text: str) -> int:
        h = _text_hash(text)
        return -2 if h == -1 else h

    return host_hash


@pytest.fixture
def state_id():
    """Reference identity of a state whose items print as `texts`."""

    def state_id(texts) -> str:
        return hashlib.sha256("-".join(sorted(texts)).encode("utf-8")).hexdigest()

    return state_id


@pytest.fixture
def g():
    """A few grammar symbols: non-terminals E, T, S, B and terminals plus, a, b."""
    return SimpleNamespace(
        E=Symbol("E"),
        T=Symbol("T"),
        S=Symbol("S"),
        B=Symbol("B"),
        plus=Symbol("+", True),
        a=Symbol("a", True),
        b=Symbol("b", True),
    )


EPS = "ε"
END = "$"


class CoreGrammar:
    """A grammar from lines like ``"E -> E + T | T"``. Upper-case initial: non-terminal;
    ``ε``: the epsilon terminal; an empty alternative is an empty body; ``$`` is the
    end-of-input terminal. Symbol ids follow the order of first appearance."""

    def __init__(self, text: str, symbol_order: list[str] | None = None):
        self.names: list[str] = []
        self.ids: dict[str, int] = {}
        self.prods: list[tuple[int, list[int]]] = []
        lines = [ln for ln in text.strip().splitlines() if ln.strip()]
        heads_bodies = []
        for ln in lines:
            head, rhs = ln.split("->")
            for alt in rhs.split("|"):
                heads_bodies.append((head.strip(), alt.split()))
        self.sym(heads_bodies[0][0])
        self.sym(END)
        if symbol_order:
            for s in symbol_order:
                self.sym(s)
        for h, b in heads_bodies:
            self.sym(h)
            for x in b:
                self.sym(x)
        for h, b in heads_bodies:
            prod = (self.ids[h], [self.ids[x] for x in b])
            if prod not in self.prods:  # a grammar stores each body of a head once
                self.prods.append(prod)
        self.start = 0
        self.end = self.ids[END]
        self.terminal = [not n[0].isupper() for n in self.names]
        self.epsilon = [n == EPS for n in self.names]
        in_body = {x for _, b in self.prods for x in b}
        # the symbols the collections try: start, end and every body symbol, in id order
        self.goto_order = [i for i in range(len(self.names)) if i in in_body or i in (self.start, self.end)]
        self.nonterminals = [i for i in range(len(self.names)) if not self.terminal[i]]

    def sym(self, name: str) -> int:
        if name not in self.ids:
            self.ids[name] = len(self.names)
            self.names.append(name)
        return self.ids[name]

    def args(self):
        return ([(t, e) for t, e in zip(self.terminal, self.epsilon)], self.nonterminals, self.start,
                self.end, self.prods, self.goto_order)

    # production ids of the core: 0 is the added start production, then ours in order
    def prod_id(self, text: str) -> int:
        head, rhs = text.split("->")
        want = (self.ids[head.strip()], [self.ids[x] for x in rhs.split()])
        return self.prods.index(want) + 1


@pytest.fixture
def core():
    from tavrik.parser import _lrcore

    def run(g: CoreGrammar, family: str):
        return _lrcore.build(*g.args(), family)

    return run


# ---------------------------------------------------------------------------------------------
# Reference construction
# ---------------------------------------------------------------------------------------------


class Reference:
    def __init__(self, g: CoreGrammar):
        self.g = g
        n = len(g.names)
        self.aug = n
        self.prods = [(n, [g.start])] + list(g.prods)
        self.terminal = g.terminal + [False]
        self.eps = g.epsilon + [False]
        self.by_head: dict[int, list[int]] = {}
        for p, (h, _) in enumerate(self.prods):
            self.by_head.setdefault(h, []).append(p)
        self._first()

    def transparent(self, x):
        return self.terminal[x] and self.eps[x]

    def next_pos(self, p, dot):
        body = self.prods[p][1]
        while dot < len(body) and self.transparent(body[dot]):
            dot += 1
        return dot

    def next_sym(self, item):
        p, dot = item[0], item[1]
        body = self.prods[p][1]
        k = self.next_pos(p, dot)
        return body[k] if k < len(body) else None

    def advance(self, item):
        p, dot = item[0], item[1]
        return (p, self.next_pos(p, dot) + 1) + tuple(item[2:])

    def rest(self, item):
        p, dot = item[0], item[1]
        return self.prods[p][1][self.next_pos(p, dot) + 1:]

    def _first(self):
        n = len(self.terminal)
        self.nullable = [self.transparent(x) for x in range(n)]
        self.first = [set() if (not self.terminal[x] or self.eps[x]) else {x} for x in range(n)]
        changed = True
        while changed:
            changed = False
            for h, body in self.prods:
                allnull = True
                for x in body:
                    if not self.first[x] <= self.first[h]:
                        self.first[h] |= self.first[x]
                        changed = True
                    if not self.nullable[x]:
                        allnull = False
                        break
                if allnull and not self.nullable[h]:
                    self.nullable[h] = True
                    changed = True

    def first_seq(self, seq):
        out = set()
        for x in seq:
            out |= self.first[x]
            if not self.nullable[x]:
                return out, False
        return out, True

    def follow(self):
        fol = {x: set() for x in range(len(self.terminal))}
        fol[self.g.start].add(self.g.end)
        changed = True
        while changed:
            changed = False
            for h, body in self.prods[1:]:
                for i, x in enumerate(body):
                    f, null = self.first_seq(body[i + 1:])
                    add = set(f) | (fol[h] if null else set())
                    if not add <= fol[x]:
                        fol[x] |= add
                        changed = True
        return fol

    # --- LR(0) -----------------------------------------------------------------------------
    def closure0(self, items):
        result = set(items)
        work = list(items)
        while work:
            j = work.pop()
            b = self.next_sym(j)
            if b is None or self.terminal[b]:
                continue
            for p in self.by_head[b]:
                nitem = (p, 0)
                if nitem not in result:
                    result.add(nitem)
                    work.append(nitem)
        return frozenset(result)

    def goto0(self, items, x):
        out = set()
        for j in items:
            if self.next_sym(j) == x:
                out |= self.closure0({self.advance(j)})
        return frozenset(out)

    def collection(self, start, goto):
        """States reachable from `start` through `goto`, numbered in discovery order."""
        states = {start: 0}
        order = [start]
        work = [start]
        while work:
            cur = work.pop()
            for x in self.g.goto_order:
                if x == self.g.end or self.transparent(x):
                    continue
                t = goto(cur, x)
                if t and t not in states:
                    states[t] = len(order)
                    order.append(t)
                    work.append(t)
        return order

    def lr0(self):
        return self.collection(self.closure0({(0, 0)}), self.goto0)

    # --- LR(1) -----------------------------------------------------------------------------
    def closure1(self, items):
        result = set(items)
        work = list(items)
        while work:
            j = work.pop()
            b = self.next_sym(j)
            if b is None or self.terminal[b]:
                continue
            f, null = self.first_seq(self.rest(j))
            la = set(f) | ({j[2]} if null else set())
            for p in self.by_head[b]:
                for t in la:
                    nitem = (p, 0, t)
                    if nitem not in result:
                        result.add(nitem)
                        work.append(nitem)
        return frozenset(result)

    def goto1(self, items, x):
        out = set()
        for j in items:
            if self.next_sym(j) == x:
                out |= self.closure1({self.advance(j)})
        return frozenset(out)

    def lr1(self):
        return self.collection(self.closure1({(0, 0, self.g.end)}), self.goto1)

    # --- LALR(1) by propagation -------------------------------------------------------------
    def kernel(self, state):
        return {i for i in state if i[1] > 0 or i[0] == 0}

    def lalr_closure(self, seeds: dict):
        """seeds: core -> set of lookaheads; returns core -> set (one item per core)."""
        result = {c: set(l) for c, l in seeds.items()}
        changed = True
        while changed:
            changed = False
            for j, la in list(result.items()):
                b = self.next_sym(j)
                if b is None or self.terminal[b]:
                    continue
                for p in self.by_head[b]:
                    core = (p, 0)
                    s = set(result.get(core, set()))
                    for a in la:
                        f, null = self.first_seq(self.rest(j))
                        for t in f | ({a} if null else set()):
                            if t not in s:
                                s.add(t)
                                changed = True
                    if core not in result or s != result[core]:
                        result[core] = s
                        changed = True
        return result

    def lalr(self):
        states = self.lr0()
        index = {s: i for i, s in enumerate(states)}
        la = {}
        for i, s in enumerate(states):
            k = self.kernel(s)
            seeds = {c: ({self.g.end} if c == (0, 0) else set()) for c in k}
            for c, l in self.lalr_closure(seeds).items():
                la[(i, c)] = set(l)
        edges = []
        for i, s in enumerate(states):
            for item in s:
                x = self.next_sym(item)
                if x is None:
                    continue
                t = index[self.goto0(s, x)]
                edges.append(((i, item), (t, self.advance(item))))
        change = True
        while change:
            change = False
            for i, s in enumerate(states):
                seeds = {c: la[(i, c)] for c in self.kernel(s)}
                for c, l in self.lalr_closure(seeds).items():
                    if not l <= la[(i, c)]:
                        la[(i, c)] |= l
                        change = True
            for src, dst in edges:
                if not la[src] <= la[dst]:
                    la[dst] |= la[src]
                    change = True
        return states, la

    # --- tables: every candidate action per key ---------------------------------------------
    def candidates(self, family):
        if family == "lr1":
            states = self.lr1()
            index = {s: i for i, s in enumerate(states)}
        else:
            states = self.lr0()
            index = {s: i for i, s in enumerate(states)}
            if family == "lalr":
                _, la = self.lalr()
            else:
                fol = self.follow()
        cand: dict = {}
        for i, s in enumerate(states):
            for item in s:
                x = self.next_sym(item)
                if x is not None:
                    t = index[(self.goto1 if family == "lr1" else self.goto0)(s, x)]
                    cand.setdefault((i, x), set()).add(("SHIFT", t))
                    continue
                p = item[0]
                if family == "lr1":
                    syms = {item[2]}
                elif family == "lalr":
                    syms = la[(i, item[:2])]
                else:
                    syms = fol[self.prods[p][0]]
                for a in syms:
                    if p == 0:
                        if a == self.g.end:
                            cand.setdefault((i, a), set()).add(("ACCEPT", None))
                    else:
                        cand.setdefault((i, a), set()).add(("REDUCE", p))
                if p == 0 and family != "lalr":
                    cand.setdefault((i, self.g.end), set()).add(("ACCEPT", None))
        return states, cand


@pytest.fixture
def reference():
    return Reference


@pytest.fixture
def grammar():
    return CoreGrammar


# ---------------------------------------------------------------------------------------------
# Host grammars
# ---------------------------------------------------------------------------------------------


class HostGrammar:
    """A library grammar from the same text format as CoreGrammar; `sym[name]` gives the
    symbols, `prod(text)` the grammar's own production, `items(...)` builds items."""

    def __init__(self, text: str, attributed: bool = False, reductor=None):
        from tavrik.common.types import Symbol
        from tavrik.grammar.grammar import AttributedGrammar, Grammar

        self.sym: dict = {}

        def s(name):
            if name not in self.sym:
                if name == EPS:
                    self.sym[name] = Symbol(name, True, True)
                else:
                    self.sym[name] = Symbol(name, not name[0].isupper(), False)
            return self.sym[name]

        rules = []
        for ln in text.strip().splitlines():
            head, rhs = ln.split("->")
            for alt in rhs.split("|"):
                rules.append((s(head.strip()), tuple(s(x) for x in alt.split())))
        self.start = rules[0][0]
        self.end = Symbol(END, True)
        self.sym[END] = self.end
        self.g = (AttributedGrammar if attributed else Grammar)(self.start, END)
        for head, body in rules:
            if attributed:
                self.g[head] += (body, reductor)
            else:
                self.g[head] += body

    def prod(self, text: str):
        head, rhs = text.split("->")
        h = self.sym[head.strip()]
        body = [self.sym[x] for x in rhs.split()]
        for p in self.g.productions:
            if p.head == h and p.production == body:
                return p
        raise KeyError(text)


@pytest.fixture
def host_grammar():
    return HostGrammar

# ----- parser runtime: hand-written tables ---------------------------------------------------

SHIFT, REDUCE, ACCEPT = "SHIFT", "REDUCE", "ACCEPT"


class Tok(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    WORD = "WORD"


class Node(AST):
    """A reductor result that remembers the nodes its reductor saw."""

    def __init__(self, symbol, kids, line, column):
        super().__init__(symbol, line, column)
        self.kids = kids

    def children(self):
        return self.kids


@pytest.fixture
def tok():
    """tok(symbol, line, column) -> a Token whose text is the symbol's text."""

    def make(symbol, line=1, column=1):
        return Token("x" if symbol is None else symbol.symbol, Tok.WORD, symbol, line, column)

    return make


@pytest.fixture
def Production():
    return _Production


@pytest.fixture
def loop_tables():
    """One state that shifts `a` onto itself and accepts on `$`; no reductions.

    I0 --a--> I0, ACTION[I0, $] = ACCEPT. The accepted root is the last token shifted.
    """
    a, b, eof = Symbol("a", True), Symbol("b", True), Symbol("$", True)
    goto = {("I0", a): "I0"}
    action = {("I0", a): (SHIFT, "I0"), ("I0", eof): (ACCEPT, None)}
    return SimpleNamespace(a=a, b=b, eof=eof, goto=goto, action=action)


def node_reductor(head, seen=None):
    """A reductor building Node(head) from the window; records each window's nodes."""

    def reductor(view: ASTListView) -> AST:
        kids = [view[i] for i in range(len(view))]
        if seen is not None:
            seen.append((view, kids))
        line, column = (kids[0].line, kids[0].column) if kids else (0, 0)
        return Node(head, kids, line, column)

    return reductor


@pytest.fixture
def expr(Production):
    """SLR tables of E -> E + T | T, T -> id, with reductors building Nodes.

    I0: goto E I1, T I2, id I3;  I1: + I4, $ accept;  I2: reduce E -> T;
    I3: reduce T -> id;  I4: T I5, id I3;  I5: reduce E -> E + T (on + and $).
    """
    E, T = Symbol("E"), Symbol("T")
    plus, ident, eof = Symbol("+", True), Symbol("id", True), Symbol("$", True)
    add, single, leaf = Production(E, [E, plus, T]), Production(E, [T]), Production(T, [ident])
    goto = {
        ("I0", E): "I1", ("I0", T): "I2", ("I0", ident): "I3",
        ("I1", plus): "I4", ("I4", T): "I5", ("I4", ident): "I3",
    }
    action = {key: (SHIFT, target) for key, target in goto.items()}
    action[("I1", eof)] = (ACCEPT, None)
    for t in (plus, eof):
        action[("I2", t)] = (REDUCE, single)
        action[("I3", t)] = (REDUCE, leaf)
        action[("I5", t)] = (REDUCE, add)
    seen = []
    reductors = {add: node_reductor(E, seen), single: node_reductor(E, seen), leaf: node_reductor(T, seen)}
    return SimpleNamespace(
        E=E, T=T, plus=plus, id=ident, eof=eof, add=add, single=single, leaf=leaf,
        goto=goto, action=action, reductors=reductors, seen=seen,
    )


@pytest.fixture
def expr_parser(expr):
    from tavrik.parser.parser import BottomUpParser

    parser = BottomUpParser("I0", expr.goto, expr.action)
    for production, reductor in expr.reductors.items():
        parser[production] = reductor
    return parser


@pytest.fixture
def node_reductor_factory():
    return node_reductor
