"""The same input gives the same automata, state orders and maps in every run (string
hashing differs between runs of the host)."""
import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent('''
    from tavrik.automaton.automaton import Automaton, get_words_automaton, get_word_automaton_with_value

    def show(a):
        print([(s.id, s.is_accept, str(s)) for s in a._states_by_id.values()])
        print(list(a.transition_function.items()))
        print(sorted((k, sorted(v)) for k, v in a.epsilon_transitions.items()))

    words = ["if", "else", "elif", "while", "x", "xyz", "wh"]
    n = get_words_automaton(words)
    d = n.to_deterministic()
    m = d.minimize()
    show(n); show(d); show(m)
    kw = get_word_automaton_with_value("if", "KEYWORD", True)
    ident = get_word_automaton_with_value("if", "IDENT", True)
    u = Automaton.Union({kw, ident, get_words_automaton(["abc", "b"])})
    show(u); show(u.to_deterministic().minimize())
    show(Automaton.Intersection({m, get_words_automaton(["if", "x", "q"]).to_deterministic()}))
    show(Automaton.Reverse(n)); show(n + m); show(Automaton.KleeneStar(m))
    c = get_words_automaton(["ab", "ba"]).to_deterministic()
    c.make_complete()
    show(c)
    print(c._transitions_added_while_completing)
    show(Automaton.Complement(n))
''')


def test_results_do_not_depend_on_string_hashing():
    import tavrik

    root = os.path.dirname(os.path.dirname(tavrik.__file__))  # import the same package
    outputs = []
    for seed in ("1", "2", "3"):
        env = dict(os.environ, PYTHONHASHSEED=seed, PYTHONPATH=root)
        out = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True,
                             cwd=root, check=True)
        outputs.append(out.stdout)
    assert outputs[0] == outputs[1] == outputs[2]
    assert outputs[0].count("\n") > 20
