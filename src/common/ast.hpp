// Syntax-tree nodes (AST, ErrorAST, Token) and the window a reductor sees (ASTListView).
#pragma once

#include "common/symbol.hpp"

namespace TAVRIK_NS {

// Which of the node structs an AST is, so that the collector slots and the parser reach
// the fields of the derived structs without a dynamic_cast per object.
enum class NodeKind : uint8_t { Plain, Error, Token };

struct AST {
    nb::object symbol = nb::none();  // a Symbol or None
    int32_t line = 0;
    int32_t column = 0;
    bool is_error = false;
    NodeKind kind = NodeKind::Plain;

    virtual ~AST() = default;
    // The library's own `children`; the base refuses it (not-implemented error).
    virtual nb::object children_impl();

    Symbol *sym() const { return symbol.is_none() ? nullptr : nb::inst_ptr<Symbol>(symbol); }
};

struct ErrorAST : AST {
    nb::object errors = nb::none();  // the set given to the constructor, or None
    ErrorAST() { kind = NodeKind::Error; }
};

struct Token : AST {
    nb::object text = nb::none();  // str or None
    nb::object type = nb::none();  // a TokenType member
    Token() { kind = NodeKind::Token; }
    nb::object children_impl() override;
};

struct ASTListView {
    nb::object data = nb::none();  // the list looked into (the parser's node stack)
    int32_t start = 0;
    int32_t end = 0;

    int32_t size() const { return end - start; }
    // Element at window index `i` (borrowed); index error outside the window.
    nb::handle get(Py_ssize_t i) const;
    // The same for the indexing slots: null with the host's IndexError set (no C++
    // exception) outside the window, or with no error set when `set_error` is false (the
    // end of an iteration); a member that is not a node raises as in `get`.
    PyObject *item(Py_ssize_t i, bool set_error = true) const;
};

// `children` of any node as the library calls it: host subclasses that override it are
// reached, and their result must be a list or None ("Expected list, got ..." otherwise).
// Node classes of the library override `children_impl` and do not bind `children` again,
// so that this call stays in C++ for them.
nb::object ast_children(nb::handle node);

// Sets the node fields after the checks shared by the node constructors.
void ast_init_fields(AST &node, nb::handle symbol, int32_t line, int32_t column);

// The TokenType base enumeration (loaded by the types module).
nb::handle token_type_base();

}  // namespace tavrik
