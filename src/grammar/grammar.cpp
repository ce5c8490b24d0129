/*
 * Keeps a grammar as symbols and production records addressed by integer ids, and makes Python
 * objects for them on demand. Registration appends to these tables; touch then invalidates the
 * digest and production order, and drop_computed the FIRST and FOLLOW results, which later queries
 * rebuild. FIRST comes from a compact copy of the grammar; FOLLOW does too, unless a subclass
 * replaces `first`, when it is grown on Python sets. The functions at the end choose between the
 * library's methods and a subclass's, and derive new grammars by replaying productions into a
 * fresh one.
 */
#include "grammar/grammar.hpp"

#include "grammar/compact_grammar.hpp"

#include <algorithm>
#include <unordered_set>

namespace TAVRIK_NS {

PyTypeObject *grammar_type() { return bound_type<Grammar>(); }
PyTypeObject *attributed_grammar_type() { return bound_type<AttributedGrammar>(); }

// ----- SymbolNotPresentInGrammarException ---------------------------------------------------

static PyObject *g_not_present = nullptr;

// The first type given stays in use; later calls change nothing. release() hands the reference to
// the static pointer, which keeps it.
void set_symbol_not_present_type(nb::handle cls) {
    if (!g_not_present) g_not_present = nb::borrow(cls).release().ptr();
}

// Needs set_symbol_not_present_type to have run. The instance is built with the symbol as its
// argument, and if that construction fails, its own error is raised instead.
void raise_symbol_not_present(nb::handle symbol) {
    nb::object exc = nb::steal(PyObject_CallOneArg(g_not_present, symbol.ptr()));
    if (!exc.ptr()) raise_current();
    PyErr_SetObject(g_not_present, exc.ptr());
    throw nb::python_error();
}

// ----- helpers ------------------------------------------------------------------------------

static uint32_t record_hash(int head, const std::vector<int> &body) {
    // Head, length and body order all enter the hash. find_record and add_record must hash the
    // same way because they share rec_index_; both still compare head and body, so records with
    // equal hashes stay apart.
    uint64_t h = id_hash_mix(body.size(), (uint32_t) head);
    for (int b : body) h = id_hash_mix(h, (uint32_t) b);
    return id_hash_finish(h);
}

// ----- construction ----------------------------------------------------------------------------

void Grammar::init(nb::handle start, nb::handle end_text) {
    std::optional<std::string_view> text;
    // A None end text leaves `text` unset, which gives an end symbol without text rather than one
    // with an empty text.
    if (!end_text.is_none()) text = utf8(end_text);
    Symbol end(text, true, false);
    int s = lookup_or_add(start, as_symbol(start));
    int e = lookup_or_add(make_symbol(end), end);
    // Both flags are set by hand because these two symbols do not pass through register_head or
    // register_body, which set them for later symbols.
    syms_[(size_t) s].registered = syms_[(size_t) s].in_symbols = true;
    syms_[(size_t) e].registered = syms_[(size_t) e].in_symbols = true;
    non_terminals_.push_back(s);
    terminals_.push_back(e);
}

nb::object new_grammar(nb::handle start_symbol, nb::handle end_text) {
    check_instance(start_symbol, (PyObject *) symbol_type(), "start_symbol", false);
    check_str(end_text, "end_symbol", true);
    if (as_symbol(start_symbol).terminal) raise_value("start_symbol can't be terminal");
    // inst_alloc gives raw storage for the C++ object. It is constructed in place and becomes a
    // live instance at inst_mark_ready.
    nb::object obj = nb::inst_alloc(nb::handle((PyObject *) grammar_type()));
    Grammar *g = nb::inst_ptr<Grammar>(obj);
    new (g) Grammar();
    try {
        g->init(start_symbol, end_text);
    } catch (...) {
        // The instance is not marked ready yet, so nanobind would not run the destructor when the
        // object is freed; it has to be called here.
        g->~Grammar();
        throw;
    }
    nb::inst_mark_ready(obj);
    return obj;
}

// ----- symbols ----------------------------------------------------------------------------------

int Grammar::find_symbol(const Symbol &s) const {
    // The index works on the low 32 bits of the hash, so the full symbol comparison decides.
    return sym_index_.find((uint32_t) s.hash, [&](int32_t id) { return syms_[(size_t) id].sym == s; });
}

nb::handle Grammar::symbol_object(int id) {
    if (!syms_[(size_t) id].obj.ptr()) {
        // Only after a collection cleared the grammar. Making the object may run host code
        // that registers (and moves the entries): copy first, store into the entry afterwards.
        Symbol copy = syms_[(size_t) id].sym;
        nb::object o = make_symbol(copy);
        // Looked at again because the host code may have filled the slot meanwhile. Keeping the
        // object already there means callers see one object per symbol.
        if (!syms_[(size_t) id].obj.ptr()) syms_[(size_t) id].obj = std::move(o);
    }
    return syms_[(size_t) id].obj;
}

// Gives a symbol its id, which is its position in syms_. The FIRST, FOLLOW and nullable arrays are
// indexed by the same id, so each of them grows here in step; a further per-symbol array would
// have to do so too. The new entry is not yet registered as a terminal or non-terminal: that is
// left to the caller.
int Grammar::lookup_or_add(nb::handle obj, const Symbol &s) {
    int found = find_symbol(s);
    if (found >= 0) return found;
    int id = (int) syms_.size();
    Entry e;
    e.sym = s;
    e.obj = nb::borrow(obj);
    syms_.push_back(std::move(e));
    sym_index_.insert((uint32_t) s.hash, id);
    // FIRST and FOLLOW entries of a new symbol: a terminal begins with itself (the epsilon
    // terminal stands for the empty string), everything else starts empty.
    first_.emplace_back();
    follow_.emplace_back();
    nullable_.push_back(0);
    if (s.terminal) {
        if (s.epsilon) nullable_.back() = 1;
        else first_.back().set(id);
    }
    follow_obj_.emplace_back();
    follow_filled_.push_back(0);
    touch();
    return id;
}

// Marks the symbol as a non-terminal on its first use as a head. in_symbols is left alone, so a
// symbol that occurs only as a head is listed among the non-terminals but not among the symbols.
int Grammar::register_head(nb::handle obj, const Symbol &s) {
    int id = lookup_or_add(obj, s);
    Entry &e = syms_[(size_t) id];
    if (!e.registered) {
        e.registered = true;
        non_terminals_.push_back(id);
        touch();
    }
    return id;
}

// Turns a body into ids, in order and with repeats kept, registering new symbols on the way. When
// it raises, the symbols handled so far stay registered.
void Grammar::register_body(const nb::object *syms, size_t n, std::vector<int> &ids) {
    ids.clear();
    ids.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const Symbol &s = as_symbol(syms[i]);
        int id = sym_index_.find((uint32_t) s.hash, [&](int32_t k) {
            const Entry &e = syms_[(size_t) k];
            // The pointer test answers for the very same object without comparing texts.
            return e.obj.ptr() == syms[i].ptr() || e.sym == s;
        });
        if (id < 0) id = lookup_or_add(syms[i], s);
        // Taken after lookup_or_add, whose push_back may move the entries.
        Entry &e = syms_[(size_t) id];
        if (!e.registered) {
            e.registered = true;
            if (s.terminal) terminals_.push_back(id);
            else non_terminals_.push_back(id);
            touch();
            if (s.terminal && s.epsilon) {
                // The symbol is already marked registered here. If ε has id 4 and a second epsilon
                // terminal gets id 7, this raises; a retry finds 7 registered and raises in the
                // branch below because 7 != 4.
                if (epsilon_ >= 0) raise_value("Only can exists one epsilon symbol");
                epsilon_ = id;
            }
        } else if (s.terminal && s.epsilon && id != epsilon_) {
            // A refused second epsilon terminal stays in the terminal set; it must not slip
            // into a body on a later attempt.
            raise_value("Only can exists one epsilon symbol");
        }
        if (!e.in_symbols) {
            e.in_symbols = true;
            touch();
        }
        ids.push_back(id);
    }
}

int Grammar::find_record(int head, const std::vector<int> &body) const {
    return rec_index_.find(record_hash(head, body), [&](int32_t r) {
        const GrammarProduction &rec = recs_[(size_t) r];
        return rec.head == head && rec.body == body;
    });
}

// Returns the record number for a head and body, adding a record if there is none. A duplicate
// keeps the first record with its list, object and reductor.
int Grammar::add_record(int head, std::vector<int> &&ids, nb::handle head_obj, nb::handle list) {
    const uint32_t hash = record_hash(head, ids);
    int found = rec_index_.find(hash, [&](int32_t r) {
        const GrammarProduction &rec = recs_[(size_t) r];
        return rec.head == head && rec.body == ids;
    });
    if (found >= 0) return found;
    // The checks of the production's text, without building it.
    check_production_texts(syms_[(size_t) head].sym, ids.size(),
                           [&](size_t i) -> const Symbol & { return syms_[(size_t) ids[i]].sym; });
    // Nothing was stored before this point, so a refused text leaves the records as they were.
    GrammarProduction rec;
    rec.head = head;
    rec.body = std::move(ids);
    rec.head_obj = nb::borrow(head_obj);
    rec.list = nb::borrow(list);
    int r = (int) recs_.size();
    recs_.push_back(std::move(rec));
    rec_index_.insert(hash, r);
    Entry &h = syms_[(size_t) head];
    // heads_ lists each head once, in the order of first productions, so this test has to come
    // before the push.
    if (h.recs.empty()) heads_.push_back(head);
    h.recs.push_back(r);
    touch();
    return r;
}

// Call after a change to symbols or records. The counter lets a running FOLLOW computation notice
// the change. FIRST and FOLLOW flags are not reset here; drop_computed does that at the end of a
// registration.
void Grammar::touch() {
    ++gen_;
    digest_.reset();
    order_valid_ = false;
}

void Grammar::drop_computed() {
    // Without computed FOLLOW sets there is nothing in the handed-out sets to withdraw.
    if (follows_computed_) {
        for (size_t id = 0; id < follow_obj_.size(); ++id) {
            nb::object &o = follow_obj_[id];
            if (!o.ptr()) continue;
            if ((int) id == start_id()) o = nb::object();  // replaced: the old set keeps its content
            else PySet_Clear(o.ptr());                     // emptied in place
        }
    }
    // Order and digest are untouched, as they depend on the records and not on these results.
    firsts_computed_ = follow_bits_valid_ = follows_computed_ = follow_host_mode_ = false;
    ++gen_;
}

// ----- productions ------------------------------------------------------------------------------

void Grammar::ensure_order() const {
    // Production ids group records by head, unlike record numbers, which follow registration.
    // Records 0: A, 1: B, 2: A give order_ {0, 2, 1}, so production 1 is record 2. A new record
    // for an earlier head shifts later production ids, so an id should not be kept across
    // registrations.
    if (order_valid_) return;
    order_.clear();
    pid_of_rec_.assign(recs_.size(), -1);
    head_pids_.assign(syms_.size(), {});
    for (int h : heads_)
        for (int r : syms_[(size_t) h].recs) {
            int pid = (int) order_.size();
            order_.push_back(r);
            pid_of_rec_[(size_t) r] = pid;
            head_pids_[(size_t) h].push_back(pid);
        }
    order_valid_ = true;
}

// The reference points into recs_ and holds until a record is added.
const GrammarProduction &Grammar::production(int pid) const {
    ensure_order();
    return recs_[(size_t) order_[(size_t) pid]];
}

const std::vector<int> &Grammar::productions_of(int head) const {
    ensure_order();
    return head_pids_[(size_t) head];
}

nb::handle Grammar::production_object(int pid) {
    ensure_order();
    // The record number is fixed for good, while pid may mean another production once host code
    // has registered more.
    const size_t r = (size_t) order_[(size_t) pid];
    if (recs_[r].object.ptr()) return recs_[r].object;
    // Making symbol objects and lists may run host code (a collection) that registers more
    // productions: the record is read again by its index after every allocation.
    nb::object head = recs_[r].head_obj.ptr() ? recs_[r].head_obj : nb::borrow(symbol_object(recs_[r].head));
    SymbolRefs syms;
    syms.reserve(recs_[r].body.size());
    for (size_t k = 0; k < recs_[r].body.size(); ++k) syms.push_back(nb::borrow(symbol_object(recs_[r].body[k])));
    nb::object list = recs_[r].list;
    if (!list.ptr()) {
        list = nb::steal(PyList_New((Py_ssize_t) syms.size()));
        if (!list.ptr()) raise_current();
        // PyList_SET_ITEM takes over a reference, so each symbol is given an extra one for the
        // list.
        for (size_t k = 0; k < syms.size(); ++k) PyList_SET_ITEM(list.ptr(), (Py_ssize_t) k, syms[k].inc_ref().ptr());
    }
    nb::object obj = tavrik::production_object(head, list, std::move(syms));
    // If host code built this production's object in the meantime, that one is kept and the new
    // one dropped.
    if (!recs_[r].object.ptr()) recs_[r].object = std::move(obj);
    return recs_[r].object;
}

std::string Grammar::production_text(int pid) const { return record_text(production(pid)); }

std::string Grammar::record_text(const GrammarProduction &rec) const {
    return tavrik::production_text(syms_[(size_t) rec.head].sym, rec.body.size(),
                                      [&](size_t i) -> const Symbol & { return syms_[(size_t) rec.body[i]].sym; });
}

int Grammar::find_production(int head, const std::vector<int> &body) const {
    int r = find_record(head, body);
    // Looks by content first, so the order is rebuilt only when the record exists.
    if (r < 0) return -1;
    ensure_order();
    return pid_of_rec_[(size_t) r];
}

int Grammar::find_production(const Production &p) const {
    int h = find_symbol(p.head_symbol());
    // A symbol the grammar has not seen cannot be part of one of its productions, so the search
    // ends without touching the symbol table.
    if (h < 0) return -1;
    std::vector<int> ids;
    ids.reserve(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        int id = find_symbol(p.symbol(i));
        if (id < 0) return -1;
        ids.push_back(id);
    }
    return find_production(h, ids);
}

// ----- registrations ----------------------------------------------------------------------------

void Grammar::add_production(nb::handle head, nb::handle body) {
    if (!is_symbol(head)) raise_cannot_convert(head, symbol_type());
    check_list(body, "production");
    SymbolRefs syms = read_symbols(body);
    const Symbol &h = as_symbol(head);
    if (h.terminal) raise_value("head can not be a terminal symbol");
    int hid = register_head(head, h);
    // The set can be absent because the head is new to productions, or because a collection
    // cleared it. In both cases a fresh set starts with nothing registered from it.
    if (!syms_[(size_t) hid].has_set || !syms_[(size_t) hid].stored_set.ptr()) {
        nb::object fresh = new_productions_set();
        // The entry is looked up after the allocation, which may run code that moves the entries.
        Entry &e = syms_[(size_t) hid];
        e.stored_set = std::move(fresh);
        e.has_set = true;
        e.set_registered = 0;
        touch();
    }
    std::vector<int> ids;
    register_body(syms.data(), syms.size(), ids);
    add_record(hid, std::move(ids), head, body);
    nb::object set = syms_[(size_t) hid].stored_set;
    ProductionsSet *ps = ptr<ProductionsSet>(set);
    // True when every body in the set is known to the grammar. With 2 bodies and a count of 2, the
    // count moves along with the new body. With 3 bodies and a count of 2, one was added to the
    // set without the grammar; the count then stays at 2, so a later assign still registers from
    // position 2.
    bool was_registered = syms_[(size_t) hid].set_registered == ps->bodies.size();
    ps->add_body(std::move(syms), body);
    // The body the set now holds is the one just registered.
    if (was_registered) syms_[(size_t) hid].set_registered = ps->bodies.size();
    // Runs last, after all registrations, and also when the production was a duplicate.
    drop_computed();
}

// Registers the bodies of a productions set under a head and stores the set itself, so later
// additions to it can be picked up by assigning it again.
void Grammar::assign(nb::handle head, nb::handle set) {
    const Symbol &h = as_symbol(head);
    if (h.terminal) raise_value("head can't be a terminal symbol");
    ProductionsSet *ps = ptr<ProductionsSet>(set);
    int hid = register_head(head, h);

    // Which bodies to register: those the grammar has not registered from this very set
    // yet, and always the set's latest body (its initial empty body when nothing was added).
    size_t from = syms_[(size_t) hid].stored_set.ptr() == set.ptr() ? syms_[(size_t) hid].set_registered : 0;
    size_t count = ps->bodies.size();
    // A set with fewer bodies than were counted was emptied in between, so it is read from the
    // start.
    if (from > count) from = 0;
    // With from 2, count 4 and last_index 3 the list is {2, 3}. With from 4, count 4 and
    // last_index 1 it is {1}: only the latest body is repeated.
    std::vector<int> todo;  // positions in the set; -1: the initial empty body
    for (size_t i = from; i < count; ++i) todo.push_back((int) i);
    if (ps->last_index < 0) todo.push_back(-1);
    else if ((size_t) ps->last_index < from) todo.push_back(ps->last_index);

    // The symbols first, all of them: nothing here runs host code, so the set's symbols
    // can be read in place.
    std::vector<std::vector<int>> ids(todo.size());
    for (size_t k = 0; k < todo.size(); ++k) {
        int pos = todo[k];
        // ids[k] stays empty, which is just the empty body this position stands for.
        if (pos < 0) continue;
        register_body(ps->symbols(pos), ps->body_size(pos), ids[k]);
    }

    Entry &e = syms_[(size_t) hid];
    if (e.stored_set.ptr() != set.ptr()) {
        e.stored_set = nb::borrow(set);
        touch();
    }
    e.has_set = true;

    // The cast to the attributed set below depends on this type test. Plain sets carry no
    // reductors, so their records are left without change.
    const bool attributed_set = attributed() && PyObject_TypeCheck(set.ptr(), attributed_productions_set_type());
    for (size_t k = 0; k < todo.size(); ++k) {
        int pos = todo[k];
        nb::object list = pos < 0 ? ps->last : ps->bodies[(size_t) pos].list;
        if (!list.ptr()) list = nb::list();  // after a collection cleared the set
        int r = add_record(hid, std::move(ids[k]), head, list);
        if (!attributed_set) continue;
        auto *aps = static_cast<AttributedProductionsSet *>(ps);
        // Fetched after add_record, since appending may move the records.
        GrammarProduction &rec = recs_[(size_t) r];
        // The latest body overwrites the record's reductor, even with an empty one. Older bodies
        // only fill a gap, so re-reading them cannot undo a newer choice.
        if (pos == ps->last_index) {
            rec.reductor = aps->last_reductor;
        } else if (!rec.reductor.ptr() && (size_t) pos < aps->reductors.size() && aps->reductors[(size_t) pos].ptr()) {
            rec.reductor = aps->reductors[(size_t) pos];
        }
    }
    // Updated after all records went in. If a step above raised, the next assign reads the same
    // bodies again, and add_record recognises those already present.
    syms_[(size_t) hid].set_registered = count;
    drop_computed();
}

// Gives the stored set itself, or a fresh one that is not stored: bodies added to a fresh set
// reach the grammar only when it is assigned back.
nb::object Grammar::get_item(nb::handle head) {
    const Symbol &h = as_symbol(head);
    if (h.terminal) raise_value("head can't be a terminal symbol");
    int id = find_symbol(h);
    if (id >= 0 && syms_[(size_t) id].has_set && syms_[(size_t) id].stored_set.ptr())
        return syms_[(size_t) id].stored_set;
    return attributed() ? new_attributed_productions_set() : new_productions_set();
}

// Takes the get, add, assign route, so the set and the records both end up with the body.
void Grammar::add_via_set(nb::handle head, const std::vector<nb::handle> &body) {
    nb::object set = get_item(head);
    nb::object tuple = nb::steal(PyTuple_New((Py_ssize_t) body.size()));
    if (!tuple.ptr()) raise_current();
    // The tuple takes over one reference per item, hence Py_NewRef on the borrowed handles.
    for (size_t i = 0; i < body.size(); ++i) PyTuple_SET_ITEM(tuple.ptr(), (Py_ssize_t) i, Py_NewRef(body[i].ptr()));
    ptr<ProductionsSet>(set)->add_production(tuple);
    assign(head, set);
}

void AttributedGrammar::add_attributed_production(nb::handle head, nb::handle body, nb::handle reductor) {
    // The checks of Production(head, body) first: a terminal head is refused before any change.
    Production p = build_production(head, body);
    add_production(head, body);
    // Found by content because add_production may have met an existing record. Its reductor is
    // then replaced by the new one.
    int pid = find_production(p);
    if (pid >= 0) {
        ensure_order();
        recs_[(size_t) order_[(size_t) pid]].reductor = nb::borrow(reductor);
    }
}

nb::object AttributedGrammar::get_reductor_impl(nb::handle production) {
    // None, an unknown production and a production without a reductor all end in KeyError.
    if (production.is_none()) raise_obj(PyExc_KeyError, production);
    int pid = find_production(as_production(production));
    if (pid >= 0) {
        const GrammarProduction &rec = this->production(pid);
        if (rec.reductor.ptr()) return rec.reductor;
    }
    raise_obj(PyExc_KeyError, production);
}

// ----- FIRST and FOLLOW --------------------------------------------------------------------------

void Grammar::raise_missing_productions(int id) { raise_obj(PyExc_KeyError, symbol_object(id)); }

// Copies symbols and productions into the numbered form. Every per-symbol array has n + 1 places,
// the last one for the added start symbol.
void fill_compact_grammar(const Grammar &g, lr::CompactGrammar &cg) {
    const int n = g.symbol_count();
    cg.terminal.assign((size_t) n + 1, 0);
    cg.epsilon.assign((size_t) n + 1, 0);
    cg.in_nonterminals.assign((size_t) n + 1, 0);
    cg.has_prods.assign((size_t) n + 1, 0);
    cg.prods_of.assign((size_t) n + 1, {});
    cg.goto_order.clear();
    for (int i = 0; i < n; ++i) {
        const Symbol &s = g.symbol(i);
        cg.terminal[(size_t) i] = s.terminal;
        cg.epsilon[(size_t) i] = s.epsilon;
        if (g.in_symbols(i)) cg.goto_order.push_back(i);
    }
    for (int i : g.non_terminal_ids()) cg.in_nonterminals[(size_t) i] = 1;
    // Copied in registration order, which decides the symbol named when several lack productions.
    cg.nonterminal_order = g.non_terminal_ids();
    cg.aug = n;
    cg.start = g.start_id();
    cg.end = g.end_id();
    const size_t np = g.production_count();
    cg.prods.clear();
    cg.prods.reserve(np + 1);
    // Must go in before the grammar's productions, since it has to be production 0.
    cg.prods.push_back({n, {cg.start}});
    cg.prods_of[(size_t) n].push_back(0);
    cg.has_prods[(size_t) n] = 1;
    for (size_t pid = 0; pid < np; ++pid) {
        const GrammarProduction &gp = g.production((int) pid);
        cg.prods.push_back({gp.head, gp.body});
    }
    for (int h = 0; h < n; ++h) {
        const auto &ps = g.productions_of(h);
        // has_prods stays 0 for such a symbol. For a non-terminal this is what makes ensure_first
        // report it.
        if (ps.empty()) continue;
        cg.has_prods[(size_t) h] = 1;
        // Shifted by one for the added production: the grammar's production 3 is number 4 here.
        for (int pid : ps) cg.prods_of[(size_t) h].push_back(pid + 1);
    }
    cg.finalize();
}

// FIRST and FOLLOW are computed on the grammar's compact form (the same computation the
// parser constructions read) and copied into bitsets over the grammar's symbol ids.
namespace {
// Translates terminal indexes back to symbol ids. It only adds bits, so `out` should start empty.
// Epsilon terminals have no index and cannot show up; emptiness is carried by nullable_ instead.
void copy_bits(const lr::CompactGrammar &cg, const lr::Word *bits, Bits &out) {
    for (int t = 0; t < cg.nterm; ++t)
        if (lr::bit(bits, t)) out.set(cg.tsym[(size_t) t]);
}
}  // namespace

void Grammar::compute_first() {
    // The flag is cleared by drop_computed. The compact grammar is a local, so nothing of it
    // outlives the call apart from the copied bits.
    if (firsts_computed_) return;
    lr::CompactGrammar cg;
    fill_compact_grammar(*this, cg);
    try {
        cg.ensure_first();
    } catch (lr::MissingProductions &m) {
        // Raises before take_first, so the flag stays false and the next query reports the error
        // again.
        raise_missing_productions(m.symbol);
    }
    take_first(cg);
}

void Grammar::take_first(const lr::CompactGrammar &cg) {
    // The compact form has one row more, for the added start symbol, which is left out of the
    // copy.
    size_t n = syms_.size();
    first_.assign(n, Bits());
    nullable_.assign(n, 0);
    for (size_t id = 0; id < n; ++id) {
        nullable_[id] = cg.nullable[id];
        copy_bits(cg, cg.first_of((lr::SymId) id), first_[id]);
    }
    firsts_computed_ = true;
}

// Adds FIRST of a sequence to `out` and tells whether the whole sequence can be empty, which holds
// for n == 0. Stops at the first symbol that cannot be empty. Reads the stored results, so
// compute_first must have run.
bool Grammar::first_of(const int *ids, size_t n, Bits &out) const {
    for (size_t i = 0; i < n; ++i) {
        out.merge(first_[(size_t) ids[i]]);
        if (!nullable_[(size_t) ids[i]]) return false;
    }
    return true;
}

void Grammar::compute_follow() {
    if (follow_bits_valid_) return;
    // The errors in the order of the grammar's own checks: a missing production set first.
    lr::CompactGrammar cg;
    fill_compact_grammar(*this, cg);
    try {
        cg.ensure_first();
    } catch (lr::MissingProductions &m) {
        raise_missing_productions(m.symbol);
    }
    // FIRST was needed for the check above anyway, so its result is kept instead of being computed
    // again later.
    if (!firsts_computed_) take_first(cg);
    ensure_order();
    for (int r : order_) {
        const GrammarProduction &rec = recs_[(size_t) r];
        // The end terminal may stand last in a body but not before another symbol. The i + 1 form
        // also handles an empty body, where size() - 1 would wrap around.
        for (size_t i = 0; i + 1 < rec.body.size(); ++i)
            if (rec.body[i] == end_id()) raise_obj(PyExc_KeyError, symbol_object(end_id()));
    }
    cg.ensure_follow();
    size_t n = syms_.size();
    follow_.assign(n, Bits());
    for (size_t id = 0; id < n; ++id) copy_bits(cg, cg.follow_of((lr::SymId) id), follow_[id]);
    // Set after everything was copied; a raise on the way leaves the old state marked as not
    // computed.
    follow_bits_valid_ = true;
}

// Tells whether a subclass replaces a method. The exact library types are answered without a
// lookup.
static bool overrides(nb::handle self, PyTypeObject *base, const char *name) {
    PyTypeObject *tp = Py_TYPE(self.ptr());
    if (tp == grammar_type() || tp == attributed_grammar_type()) return false;
    nb::str key(name);
    // Looks through the type's method resolution order without binding, so an override in any base
    // is seen, while an attribute set on the instance is not.
    PyObject *mine = _PyType_Lookup(tp, key.ptr());
    PyObject *lib = _PyType_Lookup(base, key.ptr());
    return mine != lib;
}

static void check_set_result(nb::handle r) {
    // CheckExact refuses subclasses of set as well as frozenset; None passes and is left to the
    // caller.
    if (!r.is_none() && !PySet_CheckExact(r.ptr())) raise_expected("set", r);
}

// FOLLOW through a host subclass's `first`: the same fixpoint, on host sets.
void Grammar::compute_follow_host(nb::handle self) {
    // Raises for a non-terminal without productions before any host code is called.
    compute_first();
    ensure_order();
    // Read after the set-up above, so a later difference means that host code changed the grammar.
    uint64_t gen0 = gen_;
    // A copy, because host code called in the loops may register productions and so move the
    // records.
    std::vector<std::pair<int, std::vector<int>>> prods;
    for (int r : order_) prods.emplace_back(recs_[(size_t) r].head, recs_[(size_t) r].body);
    size_t n = syms_.size();
    for (size_t id = 0; id < n; ++id) {
        // The end terminal gets no set; follow_impl answers it with KeyError.
        if ((int) id == end_id()) continue;
        nb::object o = follow_obj_[id];
        if (!o.ptr()) {
            o = nb::steal(PySet_New(nullptr));
            if (!o.ptr()) raise_current();
            follow_obj_[id] = o;
        } else {
            // Sets handed out earlier are refilled in place, so holders see the new content.
            PySet_Clear(o.ptr());
        }
    }
    if (gen_ != gen0 || syms_.size() != n) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    // Seeds the fixpoint: the end terminal follows the start symbol.
    if (PySet_Add(follow_obj_[(size_t) start_id()].ptr(), symbol_object(end_id()).ptr()) < 0) raise_current();
    // Without an epsilon terminal, None is the member that marks a sequence as possibly empty.
    nb::object eps = epsilon_ >= 0 ? nb::borrow(symbol_object(epsilon_)) : nb::none();
    nb::object first = self.attr("first");

    // Host code may run inside these loops (a member's __hash__ or __eq__): hold the sets
    // strongly and refuse a grammar that changed meanwhile.
    auto changed_meanwhile = [&] {
        if (gen_ != gen0) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    };
    auto add_all = [&](nb::object target, nb::object source, bool skip_eps, bool *saw_eps) -> bool {
        // Works on a snapshot, because source and target can be the same set: for A -> a A, FOLLOW
        // of A is added to itself. Growing a set while iterating over it would fail.
        nb::object items = nb::steal(PySequence_List(source.ptr()));
        if (!items.ptr()) raise_current();
        bool changed = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object m = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            if (skip_eps) {
                // The comparison can call a host __eq__, so it has an error result (-1) and is
                // followed by the check for changes.
                int is_eps = eps.is_none() ? (m.is_none() ? 1 : 0) : PyObject_RichCompareBool(m.ptr(), eps.ptr(), Py_EQ);
                if (is_eps < 0) raise_current();
                changed_meanwhile();
                if (is_eps) {
                    *saw_eps = true;
                    continue;
                }
            }
            // PySet_Add does not tell whether the member was new, so growth is read from the size.
            Py_ssize_t before = PySet_GET_SIZE(target.ptr());
            if (PySet_Add(target.ptr(), m.ptr()) < 0) raise_current();
            changed_meanwhile();
            if (PySet_GET_SIZE(target.ptr()) != before) changed = true;
        }
        return changed;
    };

    // Repeats until a full pass adds nothing. Sets only grow during the passes, and the generation
    // check stops a run whose grammar changed.
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto &[head, b] : prods) {
            for (size_t i = 0; i + 1 < b.size(); ++i) {
                if (b[i] == end_id()) raise_obj(PyExc_KeyError, symbol_object(end_id()));
                // For body A B c and i = 0 the list is [B, c], and its FIRST goes into FOLLOW of
                // A.
                nb::list rest;
                for (size_t k = i + 1; k < b.size(); ++k) rest.append(symbol_object(b[k]));
                nb::object f = first(rest);
                changed_meanwhile();
                check_set_result(f);
                if (f.is_none()) raise_type("'NoneType' object is not iterable");
                bool saw_eps = false;
                if (add_all(follow_obj_[(size_t) b[i]], f, true, &saw_eps)) changed = true;
                // The rest can be empty, so the symbol may end the body and inherits what follows
                // the head. The last argument is unused when epsilon is not skipped.
                if (saw_eps && add_all(follow_obj_[(size_t) b[i]], follow_obj_[(size_t) head], false, nullptr))
                    changed = true;
            }
            // The last symbol has no rest to ask about and takes FOLLOW of the head directly;
            // terminals are left out.
            if (!b.empty() && !symbol(b.back()).terminal &&
                add_all(follow_obj_[(size_t) b.back()], follow_obj_[(size_t) head], false, nullptr))
                changed = true;
        }
    }
}

nb::object Grammar::first_impl(nb::handle list) {
    check_list(list, "production");
    nb::object result = nb::steal(PySet_New(nullptr));
    if (!result.ptr()) raise_current();
    compute_first();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object x = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        if (!is_symbol(x)) raise_cannot_convert(x, symbol_type());
        int id = find_symbol(as_symbol(x));
        // A symbol that has an id but is known only as a head is refused like an unknown one.
        if (id < 0 || !in_symbols(id)) raise_symbol_not_present(x);
        // Copies: a host subclass of Symbol may run code while it is hashed into the result.
        Bits bits = first_[(size_t) id];
        bool derives_empty = nullable(id);
        std::vector<int> members;
        bits.for_each([&](int t) { members.push_back(t); });
        for (int t : members) {
            nb::object sym = nb::borrow(symbol_object(t));
            if (PySet_Add(result.ptr(), sym.ptr()) < 0) raise_current();
        }
        // Later symbols cannot contribute once one of them cannot be empty. They are then not
        // checked either, so an unknown symbol behind this one raises nothing.
        if (!derives_empty) return result;
    }
    // Reached when each symbol in the list can be empty, the empty list included: first([]) is the
    // set of the epsilon symbol, or of None without one.
    nb::object eps = epsilon_ >= 0 ? nb::borrow(symbol_object(epsilon_)) : nb::none();
    if (PySet_Add(result.ptr(), eps.ptr()) < 0) raise_current();
    return result;
}

nb::object Grammar::follow_impl(nb::handle self, nb::handle symbol) {
    check_instance(symbol, (PyObject *) symbol_type(), "symbol", false);
    int id = find_symbol(as_symbol(symbol));
    if (id < 0 || !in_symbols(id)) raise_symbol_not_present(symbol);
    // Computes for the whole grammar once. The Python sets are then filled one by one, as they are
    // asked for.
    if (!follows_computed_) {
        bool host = overrides(self, grammar_type(), "first");
        if (host) compute_follow_host(self);
        else compute_follow();
        follows_computed_ = true;
        follow_host_mode_ = host;
        // A new epoch makes every set filled before it out of date without visiting the sets.
        ++follow_epoch_;
        if (host)
            for (size_t k = 0; k < follow_filled_.size(); ++k) follow_filled_[k] = follow_epoch_;
    }
    // Comes after the computation, so an error in the grammar is reported before this one.
    if (id == end_id()) raise_obj(PyExc_KeyError, symbol);
    if (!follow_obj_[(size_t) id].ptr()) {
        nb::object fresh = nb::steal(PySet_New(nullptr));
        if (!fresh.ptr()) raise_current();
        follow_obj_[(size_t) id] = fresh;
        follow_filled_[(size_t) id] = 0;
    }
    // A strong reference, as adding members below may run host code that replaces the stored set.
    nb::object o = follow_obj_[(size_t) id];
    if (follow_filled_[(size_t) id] != follow_epoch_) {
        uint64_t epoch = follow_epoch_;
        PySet_Clear(o.ptr());
        std::vector<int> members;
        // Collected first, since host code run while adding could rebuild the bitset being walked.
        follow_[(size_t) id].for_each([&](int t) { members.push_back(t); });
        for (int t : members) {
            nb::object sym = nb::borrow(symbol_object(t));
            if (PySet_Add(o.ptr(), sym.ptr()) < 0) raise_current();
        }
        // If host code started a new epoch during the loop, the set is left marked as out of date
        // and is filled again on the next call. The size test covers a table replaced meanwhile.
        if (follow_epoch_ == epoch && (size_t) id < follow_filled_.size()) follow_filled_[(size_t) id] = epoch;
    }
    return o;
}

// ----- identity and plain form -----------------------------------------------------------------

static const std::string &text_or_raise(const Symbol &s, size_t index) {
    // The wording matches Python's str.join when it meets a None item.
    if (!s.has_text) raise_type("sequence item " + std::to_string(index) + ": expected str instance, NoneType found");
    return s.text;
}

// Texts written one after another into one buffer, then sorted and joined by "-": one
// allocation for all of them instead of one per text.
struct PackedTexts {
    std::string buf;
    // Offsets rather than views, because buf may move while it grows. Views are made in
    // join_sorted, when the writing is over.
    std::vector<std::pair<size_t, size_t>> spans;  // offset, length

    template <class Write>
    void add(Write &&write) {
        // Adding "b" and then "a" gives buf "ba" with spans (0, 1) and (1, 1), which join_sorted
        // writes as "a-b".
        size_t start = buf.size();
        write(buf);
        spans.emplace_back(start, buf.size() - start);
    }
    void join_sorted(std::string &out) const {
        std::vector<std::string_view> v;
        v.reserve(spans.size());
        for (auto [off, len] : spans) v.emplace_back(buf.data() + off, len);
        std::sort(v.begin(), v.end());  // byte order of UTF-8 is code-point order
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += '-';
            out += v[i];
        }
    }
};

// Hashes a text made of the start symbol and the sorted productions, terminals and non-terminals,
// so the order of registration does not influence it. The result is kept until touch resets it.
const std::string &Grammar::identity() {
    if (digest_) return *digest_;
    PackedTexts prods, terms, nts;
    for (const GrammarProduction &r : recs_)
        prods.add([&](std::string &out) {
            append_production_text(out, syms_[(size_t) r.head].sym, r.body.size(),
                                   [&](size_t i) -> const Symbol & { return syms_[(size_t) r.body[i]].sym; });
        });
    for (size_t i = 0; i < terminals_.size(); ++i) {
        const Symbol &s = symbol(terminals_[i]);
        terms.add([&](std::string &out) {
            // An ordinary terminal needs a text, while an epsilon terminal may lack one and is
            // written with "None".
            if (!s.epsilon) out += text_or_raise(s, i);
            else out += "EPSILON-SYMBOL-" + (s.has_text ? s.text : std::string("None"));
        });
    }
    for (size_t i = 0; i < non_terminals_.size(); ++i)
        nts.add([&](std::string &out) { out += text_or_raise(symbol(non_terminals_[i]), i); });
    std::string text = "START-SYMBOL: ";
    // The span counts leave room for the separators, and 64 covers the 56 characters of labels
    // plus a short start symbol. A longer one just makes the string grow.
    text.reserve(64 + prods.buf.size() + prods.spans.size() + terms.buf.size() + terms.spans.size() + nts.buf.size() +
                 nts.spans.size());
    text += symbol(start_id()).printed();
    text += " PRODUCTIONS: ";
    prods.join_sorted(text);
    text += " TERMINALS: ";
    terms.join_sorted(text);
    text += " NON-TERMINALS: ";
    nts.join_sorted(text);
    // Stored at the end, so a raise for a missing text leaves no digest behind.
    digest_ = digest_hex(text);
    return *digest_;
}

nb::object Grammar::to_dict_impl() {
    nb::dict out;
    nb::list terms, nts;
    for (int t : terminals_) terms.append(symbol(t).py_text());
    for (int t : non_terminals_) nts.append(symbol(t).py_text());
    nb::dict prods;
    // Lists heads in order of their first production. A non-terminal without productions appears
    // in "non-terminals" but gets no key here.
    for (int h : heads_) {
        nb::list bodies;
        for (int r : syms_[(size_t) h].recs) {
            nb::list body;
            for (int b : recs_[(size_t) r].body) body.append(symbol(b).py_text());
            bodies.append(body);
        }
        if (PyDict_SetItem(prods.ptr(), symbol(h).py_text().ptr(), bodies.ptr()) < 0) raise_current();
    }
    out["terminals"] = terms;
    out["non-terminals"] = nts;
    out["start"] = symbol(start_id()).py_text();
    out["productions"] = prods;
    // The key is left out when no epsilon terminal is registered.
    if (epsilon_ >= 0) out["epsilon"] = symbol(epsilon_).py_text();
    return out;
}

nb::object Grammar::productions_object() {
    nb::object s = nb::steal(PySet_New(nullptr));
    if (!s.ptr()) raise_current();
    // There are as many production ids as records, so this bound fits. It is read anew on each
    // pass because making the objects may register more.
    for (size_t pid = 0; pid < recs_.size(); ++pid) {
        nb::object p = nb::borrow(production_object((int) pid));
        if (PySet_Add(s.ptr(), p.ptr()) < 0) raise_current();
    }
    return s;
}

// 0 selects terminals, 1 non-terminals, any other value the symbols marked in_symbols, which
// leaves out a non-terminal seen only as a head.
nb::object Grammar::symbols_object(int which) {
    nb::object s = nb::steal(PySet_New(nullptr));
    if (!s.ptr()) raise_current();
    // The ids are collected first: hashing a host subclass of Symbol may run host code.
    std::vector<int> ids;
    if (which == 0) ids = terminals_;
    else if (which == 1) ids = non_terminals_;
    else
        for (size_t id = 0; id < syms_.size(); ++id)
            if (syms_[id].in_symbols) ids.push_back((int) id);
    for (int id : ids) {
        nb::object sym = nb::borrow(symbol_object(id));
        if (PySet_Add(s.ptr(), sym.ptr()) < 0) raise_current();
    }
    return s;
}

// ----- garbage collection ---------------------------------------------------------------------------

void Grammar::visit_refs(const std::function<void(nb::handle)> &f) {
    // Reports each stored Python reference to the garbage collector's visitor, empty ones
    // included. A new object field must be added both here and in clear_refs, or cycles through it
    // could not be found and broken.
    for (Entry &e : syms_) {
        f(e.obj);
        f(e.stored_set);
    }
    for (GrammarProduction &r : recs_) {
        f(r.head_obj);
        f(r.list);
        f(r.object);
        f(r.reductor);
    }
    for (nb::object &o : follow_obj_) f(o);
}

void Grammar::clear_refs() {
    // Every accessor rebuilds what it needs, so a cleared grammar stays usable.
    for (Entry &e : syms_) {
        e.obj = nb::object();
        e.stored_set = nb::object();
        // The next set starts empty, so no body counts as registered from it. Ids, symbols and
        // bodies remain, and has_set too, hence the extra pointer tests where stored_set is used.
        e.set_registered = 0;
    }
    for (GrammarProduction &r : recs_) {
        r.head_obj = nb::object();
        r.list = nb::object();
        r.object = nb::object();
        r.reductor = nb::object();
    }
    for (nb::object &o : follow_obj_) o = nb::object();
}

// ----- dispatchers ------------------------------------------------------------------------------------

bool grammar_queries_are_library(nb::handle g) {
    // True when neither query is replaced, so a caller may take both answers from the C++ side.
    return !overrides(g, grammar_type(), "first") && !overrides(g, grammar_type(), "follow");
}

nb::object grammar_first(nb::handle g, nb::handle list) {
    PyTypeObject *tp = Py_TYPE(g.ptr());
    // Exact library types skip attribute lookup. A subclass is called through its attribute, so
    // its override takes effect, and its result is checked because it can return anything.
    if (tp == grammar_type() || tp == attributed_grammar_type()) return as_grammar(g).first_impl(list);
    nb::object r = g.attr("first")(list);
    check_set_result(r);
    return r;
}

nb::object grammar_follow(nb::handle g, nb::handle symbol) {
    PyTypeObject *tp = Py_TYPE(g.ptr());
    if (tp == grammar_type() || tp == attributed_grammar_type()) return as_grammar(g).follow_impl(g, symbol);
    nb::object r = g.attr("follow")(symbol);
    check_set_result(r);
    return r;
}

nb::object grammar_to_dict(nb::handle g) {
    PyTypeObject *tp = Py_TYPE(g.ptr());
    if (tp == grammar_type() || tp == attributed_grammar_type()) return as_grammar(g).to_dict_impl();
    nb::object r = g.attr("to_dict")();
    if (!r.is_none() && !PyDict_CheckExact(r.ptr())) raise_expected("dict", r);
    return r;
}

nb::object grammar_get_reductor(nb::handle g, nb::handle production) {
    // The exact attributed type is served directly after an argument check. None passes that check
    // and becomes a KeyError in get_reductor_impl; other objects answer through their own
    // attribute.
    if (Py_TYPE(g.ptr()) == attributed_grammar_type()) {
        if (!production.is_none() && !is_production(production))
            raise_arg_type("production", type_name_of_type(production_type()), production);
        return as_attributed_grammar(g).get_reductor_impl(production);
    }
    return g.attr("get_reductor")(production);
}

// ----- transformations --------------------------------------------------------------------------------

nb::object augment_grammar(nb::handle gh) {
    Grammar &g = as_grammar(gh);
    // A start name the grammar does not use yet: the old start text and as many
    // apostrophes as it takes.
    std::string text = g.symbol(g.start_id()).printed() + "'";
    // Terminals count as well as non-terminals: with start S and an existing symbol S', the new
    // start becomes S''.
    std::unordered_set<std::string> taken;
    for (int id : g.terminal_ids())
        if (g.symbol(id).has_text) taken.insert(g.symbol(id).text);
    for (int id : g.non_terminal_ids())
        if (g.symbol(id).has_text) taken.insert(g.symbol(id).text);
    while (taken.count(text)) text += '\'';

    nb::object start = make_symbol(Symbol(std::string_view(text), false, false));
    nb::object end_text = g.symbol(g.end_id()).py_text();
    nb::object result = new_grammar(start, end_text);
    Grammar &r = as_grammar(result);
    // Goes in first, so the new start's production has id 0 and the copied ones follow in their
    // old order.
    r.add_via_set(start, {g.symbol_object(g.start_id())});
    std::vector<nb::handle> body;
    for (size_t pid = 0; pid < g.production_count(); ++pid) {
        const GrammarProduction &p = g.production((int) pid);
        body.clear();
        for (int b : p.body) body.push_back(g.symbol_object(b));
        // add_via_set reads the head's current set and assigns it back, so several productions of
        // one head gather in one set.
        r.add_via_set(g.symbol_object(p.head), body);
    }
    return result;
}

nb::object reverse_grammar(nb::handle gh) {
    Grammar &g = as_grammar(gh);
    // The reversed grammar keeps the start symbol but gets its own end symbol, a single NUL
    // character. The length is given because a plain C string would end before it.
    nb::object result = new_grammar(g.symbol_object(g.start_id()), make_str(std::string_view("\0", 1)));
    Grammar &r = as_grammar(result);
    std::vector<nb::handle> body;
    for (size_t pid = 0; pid < g.production_count(); ++pid) {
        const GrammarProduction &p = g.production((int) pid);
        body.clear();
        // Counts down from the last symbol to 0 without wrapping below zero: a B c becomes c B a,
        // and an empty body stays empty.
        for (size_t k = p.body.size(); k-- > 0;) body.push_back(g.symbol_object(p.body[k]));
        r.add_via_set(g.symbol_object(p.head), body);
    }
    return result;
}

static bool regular(const Grammar &g, bool left) {
    for (size_t pid = 0; pid < g.production_count(); ++pid) {
        const std::vector<int> &b = g.production((int) pid).body;
        // Bodies of zero or one symbol pass whatever the symbol is, so A -> B is accepted for both
        // directions.
        if (b.size() > 2) return false;
        if (b.size() == 2) {
            bool t0 = g.is_terminal(b[0]), t1 = g.is_terminal(b[1]);
            // Left wants a non-terminal before a terminal, as in A -> B a; right wants the
            // reverse, as in A -> a B. Two symbols of the same kind fail both.
            if (left ? (t0 || !t1) : (!t0 || t1)) return false;
        }
    }
    return true;
}

bool is_left_regular(const Grammar &g) { return regular(g, true); }
bool is_right_regular(const Grammar &g) { return regular(g, false); }

}  // namespace tavrik
