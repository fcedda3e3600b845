#pragma once
// A small evaluator of the Common Expression Language over the values of cel/value.h.
//
// Supported: literals (null, bool, int, uint with the u suffix, double, strings with escapes,
// raw and triple-quoted strings, bytes), lists, maps, field selection, indexing, `in`,
// arithmetic (+ - * / %), comparisons, && || !, ?:, the macros has(), all(), exists(),
// exists_one(), map() and filter(), the functions size, string, int, uint, double, bool,
// bytes, dyn, type, contains, startsWith and endsWith, and durations and timestamps made with
// duration("1h30m") and timestamp("2026-12-15T03:33:30Z"), with their comparisons and their
// sums and differences.
//
// The language's semantics are kept: no implicit conversions between int, uint and double in
// arithmetic (1 + 1u is an error), errors on integer overflow and on division or modulus by
// zero, && and || are commutative and absorb an error when the other side decides the result,
// map keys are bool, int, uint or string. Names of functions are resolved when compiling;
// variable names when evaluating.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cel/value.h"
#include "util/error.h"

namespace installer_commons::cel {

struct Expr;

// A failure of evaluation. A reference to a name the context does not declare is told apart,
// with the name, so that callers can explain it.
struct EvalError {
    enum class Kind { runtime, undeclared_reference };
    Kind kind = Kind::runtime;
    std::string message;
    std::string name;  // the undeclared name, for undeclared_reference
};

template <typename T>
using EvalResult = std::expected<T, EvalError>;

// The variables an expression sees. Owns its values.
class Context {
public:
    void set(std::string name, Value value) { vars_[std::move(name)] = std::move(value); }
    const Value* find(std::string_view name) const;

private:
    std::map<std::string, Value, std::less<>> vars_;
};

// A compiled expression; cheap to copy, safe to evaluate from several threads.
class Program {
public:
    EvalResult<Value> evaluate(const Context& context) const;
    const std::string& source() const { return source_; }

private:
    friend util::Result<Program> compile(std::string_view source);
    std::shared_ptr<const Expr> root_;
    std::string source_;
};

// Parses an expression. The error names the position ("line 1, column 5") and the problem.
util::Result<Program> compile(std::string_view source);

}  // namespace installer_commons::cel
