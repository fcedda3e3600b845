// Tree-walking evaluation of compiled expressions.
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "cel/ast.h"
#include "cel/cel.h"
#include "util/unicode.h"

namespace installer_commons::cel {

// Computes the value of a parsed expression tree against a set of named variables.
// Program::evaluate hands the root to an Evaluator, whose eval switches on the kind of node,
// evaluates the children recursively and passes their values to the free functions for arithmetic,
// comparison, indexing and conversion. Failures travel back as an EvalError inside the result;
// except under &&, ||, all() and exists(), the first one ends the evaluation. Variables of macros
// live in a chain of Scope records on the C++ stack, searched from the innermost outwards before
// the Context. Child counts are not checked here: the code relies on the shape the parser gives
// each node.
const Value* Context::find(std::string_view name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : &it->second;
}

namespace {

using R = EvalResult<Value>;

// Builds a runtime failure. The name stays empty because only an undeclared reference carries one,
// and resolve builds that error itself. The std::unexpected converts to the result type of
// whichever function returns it.
std::unexpected<EvalError> err(std::string message) {
    return std::unexpected(EvalError{EvalError::Kind::runtime, std::move(message), {}});
}

// For functions and unary operators. The message names the operand's type and leaves out its
// value.
std::unexpected<EvalError> no_overload(std::string_view op, const Value& a) {
    return err("no such overload: " + std::string(op) + "(" + std::string(a.type_name()) + ")");
}

std::unexpected<EvalError> no_overload(std::string_view op, const Value& a, const Value& b) {
    return err("no such overload: " + std::string(a.type_name()) + " " + std::string(op) + " " +
               std::string(b.type_name()));
}

// The switch has no default, so a compiler that checks switches over enums can point out an
// operator added without its text. The return after it only serves values outside the enum.
const char* op_text(BinOp op) {
    switch (op) {
        case BinOp::add: return "+";
        case BinOp::sub: return "-";
        case BinOp::mul: return "*";
        case BinOp::div: return "/";
        case BinOp::mod: return "%";
        case BinOp::eq: return "==";
        case BinOp::ne: return "!=";
        case BinOp::lt: return "<";
        case BinOp::le: return "<=";
        case BinOp::gt: return ">";
        case BinOp::ge: return ">=";
        case BinOp::in: return "in";
    }
    return "?";
}

// NaN and the infinities get fixed spellings before to_chars is reached. For other values to_chars
// without a precision writes the shortest text that reads back as the same double, so 0.1 gives
// "0.1" and 2.0 gives "2", with no decimal point.
std::string format_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

template <typename T>
bool parse_integer(const std::string& s, T& out) {
    if (s.empty()) return false;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (*b == '+') ++b;
    if (std::is_unsigned_v<T> && b < e && *b == '-') return false;
    auto r = std::from_chars(b, e, out, 10);
    return r.ec == std::errc() && r.ptr == e && b != e;
}

// Turns a failure of the duration helpers into an evaluation error with the same message. The
// range check is left to the function that made the result, so the arithmetic on nanoseconds goes
// through here.
R from_result(util::Result<Duration> d) {
    if (!d) return err(d.error().message());
    return Value(*d);
}
R from_result(util::Result<Timestamp> t) {
    if (!t) return err(t.error().message());
    return Value(*t);
}

// Handles the time combinations first, since some of them mix two kinds, then demands equal kinds,
// then switches on the common kind. Whatever no branch takes, such as a string minus a string,
// breaks out of the switch and ends as "no such overload".
R arith(BinOp op, const Value& a, const Value& b) {
    if (a.kind() == Kind::timestamp && b.kind() == Kind::duration && (op == BinOp::add || op == BinOp::sub))
        return from_result(make_timestamp(op == BinOp::add ? a.as_timestamp().nanos + b.as_duration().nanos
                                                           : a.as_timestamp().nanos - b.as_duration().nanos));
    // A sum may be written in either order, but a duration minus a timestamp has no meaning; it
    // falls through to the check of kinds below and fails there.
    if (a.kind() == Kind::duration && b.kind() == Kind::timestamp && op == BinOp::add)
        return from_result(make_timestamp(b.as_timestamp().nanos + a.as_duration().nanos));
    // From here on both operands have the same kind, which is what allows the code below to read b
    // with the accessor chosen for a. It is also the line that makes 1 + 1u an error instead of a
    // conversion.
    if (a.kind() != b.kind()) return no_overload(op_text(op), a, b);
    if (a.kind() == Kind::duration && (op == BinOp::add || op == BinOp::sub))
        return from_result(make_duration(op == BinOp::add ? a.as_duration().nanos + b.as_duration().nanos
                                                          : a.as_duration().nanos - b.as_duration().nanos));
    // The distance between two timestamps is a duration. Adding two timestamps is not caught here
    // and reaches the final "no such overload", because the switch has no case for the kind.
    if (a.kind() == Kind::timestamp && op == BinOp::sub)
        return from_result(make_duration(a.as_timestamp().nanos - b.as_timestamp().nanos));
    switch (a.kind()) {
        // The builtins return true when the exact result does not fit in r. Testing afterwards
        // with ordinary operators would be too late, as signed overflow is undefined in C++.
        case Kind::int64: {
            std::int64_t x = a.as_int(), y = b.as_int(), r = 0;
            switch (op) {
                case BinOp::add:
                    if (__builtin_add_overflow(x, y, &r)) return err("integer overflow");
                    return Value(r);
                case BinOp::sub:
                    if (__builtin_sub_overflow(x, y, &r)) return err("integer overflow");
                    return Value(r);
                case BinOp::mul:
                    if (__builtin_mul_overflow(x, y, &r)) return err("integer overflow");
                    return Value(r);
                case BinOp::div:
                    if (y == 0) return err("division by zero");
                    // The exact quotient would be 9223372036854775808, one more than the largest
                    // int64, so the division itself would be undefined behaviour. This is the only
                    // pair besides a zero divisor that needs a test.
                    if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return err("integer overflow");
                    return Value(x / y);
                case BinOp::mod:
                    if (y == 0) return err("modulus by zero");
                    // The mathematical remainder is 0, but C++ leaves x % y undefined when x / y
                    // does not fit, so the pair is refused just as for division.
                    if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return err("integer overflow");
                    return Value(x % y);
                default: break;
            }
            break;
        }
        // Results below zero count as overflow too: 1u - 2u is an error and does not wrap around
        // to 18446744073709551615. Division needs only the test for zero, since an unsigned
        // quotient is never larger than x.
        case Kind::uint64: {
            std::uint64_t x = a.as_uint(), y = b.as_uint(), r = 0;
            switch (op) {
                case BinOp::add:
                    if (__builtin_add_overflow(x, y, &r)) return err("unsigned integer overflow");
                    return Value(r);
                case BinOp::sub:
                    if (__builtin_sub_overflow(x, y, &r)) return err("unsigned integer overflow");
                    return Value(r);
                case BinOp::mul:
                    if (__builtin_mul_overflow(x, y, &r)) return err("unsigned integer overflow");
                    return Value(r);
                case BinOp::div:
                    if (y == 0) return err("division by zero");
                    return Value(x / y);
                case BinOp::mod:
                    if (y == 0) return err("modulus by zero");
                    return Value(x % y);
                default: break;
            }
            break;
        }
        // There is no test for zero: with IEEE arithmetic 1.0 / 0.0 is an infinity and 0.0 / 0.0
        // is NaN, and neither is an error. The modulus has no case, so % on doubles ends as "no
        // such overload".
        case Kind::dbl: {
            double x = a.as_double(), y = b.as_double();
            switch (op) {
                case BinOp::add: return Value(x + y);
                case BinOp::sub: return Value(x - y);
                case BinOp::mul: return Value(x * y);
                case BinOp::div: return Value(x / y);
                default: break;
            }
            break;
        }
        case Kind::string:
            if (op == BinOp::add) return Value(a.as_string() + b.as_string());
            break;
        case Kind::bytes:
            if (op == BinOp::add) return Value(Bytes{a.as_bytes().data + b.as_bytes().data});
            break;
        case Kind::list:
            if (op == BinOp::add) {
                // The left list is copied before the right one is appended, because both operands
                // are const and must stay as they are.
                List out = a.as_list();
                out.insert(out.end(), b.as_list().begin(), b.as_list().end());
                return Value(std::move(out));
            }
            break;
        default: break;
    }
    return no_overload(op_text(op), a, b);
}

// Evaluates the operators that eval does not send to arith. Equality and membership are settled
// first, as they accept operands of different kinds; the ordering operators then reduce to a
// number c whose sign tells how a compares to b, and the last switch reads only that sign.
R relation(BinOp op, const Value& a, const Value& b) {
    if (op == BinOp::eq) return Value(equals(a, b));
    if (op == BinOp::ne) return Value(!equals(a, b));
    if (op == BinOp::in) {
        if (b.kind() == Kind::list) {
            // Membership in a list uses the same equals as the == operator, one element after the
            // other, and stops at the first match. An empty list gives false.
            for (const auto& v : b.as_list())
                if (equals(a, v)) return Value(true);
            return Value(false);
        }
        if (b.kind() == Kind::map) {
            auto key = to_map_key(a);
            if (!key) return Value(false);  // a value that cannot be a key is in no map
            return Value(map_find(b.as_map(), *key) != nullptr);
        }
        return no_overload("in", a, b);
    }
    int c;
    // Numbers are ordered across int, uint and double, unlike in arith: 1 < 2u has an answer while
    // 1 + 2u has none.
    if (is_numeric(a.kind()) && is_numeric(b.kind())) {
        c = compare_numbers(a, b);
        // The value 2 marks an unordered pair and has to leave before the sign is looked at, or it
        // would read as "greater". All four ordering operators are therefore false with NaN. The
        // test belongs to this branch alone, since a string comparison may return 2 as an ordinary
        // positive number.
        if (c == 2) return Value(false);  // NaN is not ordered
    } else if (a.kind() == b.kind() && a.kind() == Kind::string) {
        // The comparison goes byte by byte with the bytes taken as unsigned, which for UTF-8 is
        // the same as the order of the code points. No locale is involved.
        c = a.as_string().compare(b.as_string());
    } else if (a.kind() == b.kind() && a.kind() == Kind::bytes) {
        c = a.as_bytes().data.compare(b.as_bytes().data);
    } else if (a.kind() == b.kind() && a.kind() == Kind::boolean) {
        // Gives -1, 0 or 1, so false sorts before true.
        c = static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
    } else if (a.kind() == b.kind() && a.kind() == Kind::duration) {
        auto o = a.as_duration() <=> b.as_duration();
        c = o < 0 ? -1 : (o > 0 ? 1 : 0);
    } else if (a.kind() == b.kind() && a.kind() == Kind::timestamp) {
        auto o = a.as_timestamp() <=> b.as_timestamp();
        c = o < 0 ? -1 : (o > 0 ? 1 : 0);
    } else {
        return no_overload(op_text(op), a, b);
    }
    // Only <= and >= accept c == 0. The default stands for >=, the one operator left, as the
    // others returned above or have their own case.
    switch (op) {
        case BinOp::lt: return Value(c < 0);
        case BinOp::le: return Value(c <= 0);
        case BinOp::gt: return Value(c > 0);
        default: return Value(c >= 0);
    }
}

// Reads v.field, which works on maps only, with the field name as a string key. A missing key is
// an error here; has() does its own lookup so that it can answer false instead.
R select_field(const Value& v, const std::string& field) {
    if (v.kind() != Kind::map)
        return err("type '" + std::string(v.type_name()) + "' does not support field selection");
    const Value* found = map_find(v.as_map(), MapKey(field));
    if (!found) return err("no such key: " + field);
    return *found;
}

// Reads v[idx]. A list takes an int, a uint or a double with a whole value and brings each to a
// signed position, so one bounds check at the end serves all three. A map takes whatever
// to_map_key accepts. Other kinds, strings included, cannot be indexed.
R index_value(const Value& v, const Value& idx) {
    if (v.kind() == Kind::list) {
        const auto& list = v.as_list();
        std::int64_t i;
        if (idx.kind() == Kind::int64) {
            i = idx.as_int();
        } else if (idx.kind() == Kind::uint64) {
            // Must come before the cast: 9223372036854775808u would turn into a negative int64,
            // and the message would then show a number the expression never contained.
            if (idx.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return err("index out of range: " + std::to_string(idx.as_uint()));
            i = static_cast<std::int64_t>(idx.as_uint());
        } else if (idx.kind() == Kind::dbl) {
            double d = idx.as_double();
            // Lets 2.0 through and refuses 2.5. NaN fails the first test because it is unequal to
            // itself; the infinities equal their own truncation, so the range test has to catch
            // them. Both run before the cast, which is undefined for a double outside the int64
            // range.
            if (d != std::trunc(d) || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
                return err("unsupported index value: " + idx.debug_string());
            i = static_cast<std::int64_t>(d);
        } else {
            return no_overload("[]", v, idx);
        }
        // The test for a negative i comes first, since the cast to unsigned would make -1 a huge
        // number. For a list of 3 elements the valid positions are 0 to 2; counting from the end
        // is not supported.
        if (i < 0 || static_cast<std::uint64_t>(i) >= list.size()) return err("index out of range: " + std::to_string(i));
        return list[static_cast<std::size_t>(i)];
    }
    if (v.kind() == Kind::map) {
        auto key = to_map_key(idx);
        // A value that cannot be a key is an error when indexing, whereas the `in` operator
        // answers false for it.
        if (!key) return err(key.error().message());
        const Value* found = map_find(v.as_map(), *key);
        if (!found) return err("no such key: " + (idx.kind() == Kind::string ? idx.as_string() : idx.debug_string()));
        return *found;
    }
    return err("type '" + std::string(v.type_name()) + "' does not support indexing");
}

// Applies a function of one argument. The outer switch picks the function and the inner one the
// kind of the argument. Converting a value to the type it already has returns it as it is, and
// kinds without a case end as "no such overload".
R convert(Func f, const Value& a) {
    switch (f) {
        case Func::dyn: return a;
        case Func::type: return Value(TypeValue{a.kind()});
        case Func::size:
            switch (a.kind()) {
                // Strings are measured in code points and bytes in bytes, so a string holding one
                // accented letter of two UTF-8 bytes has size 1, while its bytes() form has size
                // 2.
                case Kind::string: return Value(static_cast<std::int64_t>(util::count_code_points(a.as_string())));
                case Kind::bytes: return Value(static_cast<std::int64_t>(a.as_bytes().data.size()));
                case Kind::list: return Value(static_cast<std::int64_t>(a.as_list().size()));
                case Kind::map: return Value(static_cast<std::int64_t>(a.as_map().size()));
                default: return no_overload("size", a);
            }
        case Func::string:
            switch (a.kind()) {
                case Kind::string: return a;
                case Kind::boolean: return Value(a.as_bool() ? "true" : "false");
                case Kind::int64: return Value(std::to_string(a.as_int()));
                case Kind::uint64: return Value(std::to_string(a.as_uint()));
                case Kind::dbl: return Value(format_double(a.as_double()));
                case Kind::bytes:
                    // Strings must hold valid UTF-8, since size() counts code points. Bytes may
                    // hold anything, so they are checked before they become a string.
                    if (!util::is_valid_utf8(a.as_bytes().data)) return err("string() of bytes that are not valid UTF-8");
                    return Value(a.as_bytes().data);
                case Kind::type: return Value(std::string(kind_name(a.as_type().of)));
                case Kind::duration: return Value(format_duration(a.as_duration()));
                case Kind::timestamp: return Value(format_timestamp(a.as_timestamp()));
                default: return no_overload("string", a);
            }
        case Func::int64:
            switch (a.kind()) {
                case Kind::int64: return a;
                case Kind::uint64:
                    // Without the test the cast would turn values above 9223372036854775807 into
                    // negative ints.
                    if (a.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        return err("integer overflow: " + a.debug_string() + " is out of the int range");
                    return Value(static_cast<std::int64_t>(a.as_uint()));
                case Kind::dbl: {
                    double d = a.as_double();
                    if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0))
                        return err("integer overflow: " + a.debug_string() + " is out of the int range");
                    return Value(static_cast<std::int64_t>(d));
                }
                case Kind::string: {
                    std::int64_t v;
                    if (!parse_integer(a.as_string(), v)) return err("cannot convert " + a.debug_string() + " to int");
                    return Value(v);
                }
                case Kind::timestamp: {  // whole seconds since the epoch, rounded down
                    __int128 ns = a.as_timestamp().nanos;
                    // Division in C++ rounds towards zero, so times before the epoch need one
                    // second less whenever a remainder is left. For -1500000000 ns the quotient is
                    // -1 and the remainder is negative, giving -2; for -2000000000 ns the
                    // remainder is 0 and the result stays -2.
                    __int128 s = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
                    return Value(static_cast<std::int64_t>(s));
                }
                default: return no_overload("int", a);
            }
        case Func::uint64:
            switch (a.kind()) {
                case Kind::uint64: return a;
                case Kind::int64:
                    if (a.as_int() < 0) return err("unsigned integer overflow: " + a.debug_string() + " is negative");
                    return Value(static_cast<std::uint64_t>(a.as_int()));
                case Kind::dbl: {
                    double d = a.as_double();
                    // The fraction is cut off towards zero, so -0.5 is accepted and gives 0, while
                    // -1.0 is refused. The upper limit is 2 to the power 64, the first value that
                    // does not fit. Written as a negated conjunction, the test also refuses NaN,
                    // for which both comparisons are false.
                    if (!(d > -1.0 && d < 18446744073709551616.0))
                        return err("unsigned integer overflow: " + a.debug_string() + " is out of the uint range");
                    return Value(static_cast<std::uint64_t>(d));
                }
                case Kind::string: {
                    std::uint64_t v;
                    if (!parse_integer(a.as_string(), v)) return err("cannot convert " + a.debug_string() + " to uint");
                    return Value(v);
                }
                default: return no_overload("uint", a);
            }
        case Func::dbl:
            switch (a.kind()) {
                case Kind::dbl: return a;
                case Kind::int64: return Value(static_cast<double>(a.as_int()));
                case Kind::uint64: return Value(static_cast<double>(a.as_uint()));
                case Kind::string: {
                    const std::string& s = a.as_string();
                    double d = 0;
                    const char* b = s.data();
                    if (!s.empty() && *b == '+') ++b;
                    auto r = std::from_chars(b, s.data() + s.size(), d);
                    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
                        return err("cannot convert " + a.debug_string() + " to double");
                    return Value(d);
                }
                default: return no_overload("double", a);
            }
        case Func::boolean:
            switch (a.kind()) {
                case Kind::boolean: return a;
                case Kind::string: {
                    const std::string& s = a.as_string();
                    // The accepted spellings are exactly these five and the five below; others,
                    // such as "yes" or "tRUE", are errors.
                    if (s == "true" || s == "True" || s == "TRUE" || s == "t" || s == "1") return Value(true);
                    if (s == "false" || s == "False" || s == "FALSE" || s == "f" || s == "0") return Value(false);
                    return err("cannot convert " + a.debug_string() + " to bool");
                }
                default: return no_overload("bool", a);
            }
        case Func::duration:
            switch (a.kind()) {
                case Kind::duration: return a;
                case Kind::string: return from_result(parse_duration(a.as_string()));
                default: return no_overload("duration", a);
            }
        case Func::timestamp:
            switch (a.kind()) {
                case Kind::timestamp: return a;
                case Kind::string: return from_result(parse_timestamp(a.as_string()));
                // The argument counts seconds. Widening it before the multiplication matters:
                // 10000000000 seconds times 1000000000 no longer fits in 64 bits. The full product
                // then reaches make_timestamp, whose failure becomes the error.
                case Kind::int64: return from_result(make_timestamp(static_cast<__int128>(a.as_int()) * 1000000000));
                default: return no_overload("timestamp", a);
            }
        case Func::bytes:
            switch (a.kind()) {
                case Kind::bytes: return a;
                case Kind::string: return Value(Bytes{a.as_string()});
                default: return no_overload("bytes", a);
            }
        // Only the functions with two operands get here, and eval sends those to string_method.
        default: break;
    }
    return no_overload(func_name(f), a);
}

// Serves contains, startsWith and endsWith, the only functions eval passes on to it. Both operands
// must be strings. The search compares bytes, which works for UTF-8 because a valid character
// never matches in the middle of another one.
R string_method(Func f, const Value& s, const Value& arg) {
    if (s.kind() != Kind::string || arg.kind() != Kind::string) {
        return err("no such overload: " + std::string(s.type_name()) + "." + func_name(f) + "(" +
                   std::string(arg.type_name()) + ")");
    }
    const std::string& a = s.as_string();
    const std::string& b = arg.as_string();
    switch (f) {
        case Func::contains: return Value(a.find(b) != std::string::npos);
        case Func::starts_with: return Value(a.compare(0, b.size(), b) == 0 && a.size() >= b.size());
        // The size test has to come first: with a shorter than b, the unsigned difference would
        // wrap around and compare would throw for a position beyond the end. The default stands
        // for endsWith.
        default: return Value(a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0);
    }
}

// One variable bound by a macro, linked to the bindings around it. It holds references and no
// copies, so the name, the item and the parent must outlive it; they do because each Scope is a
// local of the call that evaluates the macro's body.
struct Scope {
    const std::string& name;
    const Value& value;
    const Scope* parent;
};

// Walks the tree for one evaluation. It keeps only a reference to the Context, so the Context must
// live as long as the walk. The current scope travels as a parameter, which means that leaving a
// macro needs no undoing.
class Evaluator {
public:
    explicit Evaluator(const Context& ctx) : ctx_(ctx) {}

    // Evaluates one node, with scope as the innermost macro variable or null outside macros. Its
    // recursion goes as deep as the tree is tall, which the parser limits. Most cases return at
    // the first child that fails, so children to the right of it are not evaluated.
    R eval(const Expr& e, const Scope* scope) {
        switch (e.kind) {
            case ExprKind::literal: return e.literal;
            case ExprKind::ident: return resolve(e.name, scope);
            case ExprKind::select: {
                auto v = eval(*e.children[0], scope);
                if (!v) return v;
                return select_field(*v, e.name);
            }
            case ExprKind::has: {
                // The child is the part before the last field, so only that field may be absent.
                // In has(a.b.c), a missing c gives false, but a missing b is still an error,
                // raised while a.b is evaluated.
                auto v = eval(*e.children[0], scope);
                if (!v) return v;
                if (v->kind() != Kind::map)
                    return err("has() of a field of type '" + std::string(v->type_name()) +
                               "', which does not support field selection");
                return Value(map_find(v->as_map(), MapKey(e.name)) != nullptr);
            }
            case ExprKind::index: {
                auto v = eval(*e.children[0], scope);
                if (!v) return v;
                auto i = eval(*e.children[1], scope);
                if (!i) return i;
                return index_value(*v, *i);
            }
            case ExprKind::list: {
                List out;
                out.reserve(e.children.size());
                for (const auto& c : e.children) {
                    auto v = eval(*c, scope);
                    if (!v) return v;
                    out.push_back(std::move(*v));
                }
                return Value(std::move(out));
            }
            case ExprKind::map: {
                Map out;
                // Children alternate between key and value: for {"a": 1, "b": 2} the keys are
                // children 0 and 2, the values 1 and 3.
                for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
                    auto k = eval(*e.children[i], scope);
                    if (!k) return k;
                    // Doubles are refused by kind before to_map_key is asked, so even 1.0 cannot
                    // be a key in a literal. The key is checked before its value is evaluated, so
                    // a bad key is reported ahead of an error in the value.
                    if (k->kind() == Kind::dbl || !to_map_key(*k))
                        return err("unsupported key type: " + std::string(k->type_name()));
                    auto v = eval(*e.children[i + 1], scope);
                    if (!v) return v;
                    auto key = *to_map_key(*k);
                    // Without this test emplace would silently keep the first entry and drop the
                    // second.
                    if (map_find(out, key)) return err("repeated key in map literal: " + k->debug_string());
                    out.emplace(std::move(key), std::move(*v));
                }
                return Value(std::move(out));
            }
            case ExprKind::cond: {
                auto c = eval(*e.children[0], scope);
                if (!c) return c;
                if (c->kind() != Kind::boolean)
                    return err("no such overload: ?: with a condition of type '" + std::string(c->type_name()) + "'");
                // Evaluates just the chosen branch. In x == 0 ? 0 : 10 / x the division is never
                // reached when x is 0.
                return eval(*e.children[c->as_bool() ? 1 : 2], scope);
            }
            case ExprKind::logical_and:
            case ExprKind::logical_or: return logical(e, scope);
            case ExprKind::logical_not: {
                auto v = eval(*e.children[0], scope);
                if (!v) return v;
                if (v->kind() != Kind::boolean) return no_overload("!", *v);
                return Value(!v->as_bool());
            }
            case ExprKind::negate: {
                auto v = eval(*e.children[0], scope);
                if (!v) return v;
                if (v->kind() == Kind::int64) {
                    // The smallest int has no positive counterpart in 64 bits, so negating it
                    // would overflow.
                    if (v->as_int() == std::numeric_limits<std::int64_t>::min()) return err("integer overflow");
                    return Value(-v->as_int());
                }
                if (v->kind() == Kind::dbl) return Value(-v->as_double());
                if (v->kind() == Kind::duration) return Value(Duration{-v->as_duration().nanos});
                return no_overload("-", *v);
            }
            case ExprKind::binary: {
                auto a = eval(*e.children[0], scope);
                if (!a) return a;
                auto b = eval(*e.children[1], scope);
                if (!b) return b;
                switch (e.op) {
                    case BinOp::add:
                    case BinOp::sub:
                    case BinOp::mul:
                    case BinOp::div:
                    case BinOp::mod: return arith(e.op, *a, *b);
                    default: return relation(e.op, *a, *b);
                }
            }
            case ExprKind::call: {
                // For a call written as a method the receiver is the first child, so x.size() and
                // size(x) yield the same argument list.
                std::vector<Value> args;
                for (const auto& c : e.children) {
                    auto v = eval(*c, scope);
                    if (!v) return v;
                    args.push_back(std::move(*v));
                }
                // These three take two operands, and the parser refuses them with any other
                // number, so args[1] exists. The remaining functions have exactly one argument.
                if (e.func == Func::contains || e.func == Func::starts_with || e.func == Func::ends_with)
                    return string_method(e.func, args[0], args[1]);
                return convert(e.func, args[0]);
            }
            case ExprKind::comprehension: return comprehension(e, scope);
        }
        return err("unsupported expression");
    }

private:
    const Context& ctx_;

    // Looks a name up in three places: the macro variables, the Context, then the names of the
    // types. Because the types come last, a variable called "int" hides the type of that name.
    R resolve(const std::string& name, const Scope* scope) {
        // Goes from the innermost binding outwards, so a nested macro that reuses a variable name
        // sees its own item.
        for (const Scope* s = scope; s; s = s->parent)
            if (s->name == name) return s->value;
        if (const Value* v = ctx_.find(name)) return *v;
        // Lets a type be written as a plain name, for comparisons such as type(x) == int. The
        // value is the same TypeValue that type() gives.
        static const std::pair<const char*, Kind> types[] = {
            {"null_type", Kind::null}, {"bool", Kind::boolean}, {"int", Kind::int64},  {"uint", Kind::uint64},
            {"double", Kind::dbl},     {"string", Kind::string}, {"bytes", Kind::bytes}, {"list", Kind::list},
            {"map", Kind::map},        {"type", Kind::type}};
        for (const auto& [tname, kind] : types)
            if (name == tname) return Value(TypeValue{kind});
        // Carries the name separately from the message, so a caller can tell an undeclared name
        // from other failures without reading the text.
        return std::unexpected(
            EvalError{EvalError::Kind::undeclared_reference, "undeclared reference to '" + name + "'", name});
    }

    // && and || are commutative: a side that decides the result wins over an error or a
    // non-boolean on the other side.
    R logical(const Expr& e, const Scope* scope) {
        bool is_and = e.kind == ExprKind::logical_and;
        const char* op = is_and ? "&&" : "||";
        auto a = eval(*e.children[0], scope);
        // The deciding value is false for && and true for ||, in other words the one that differs
        // from is_and. If the left side has it, the right side is not evaluated at all.
        if (a && a->kind() == Kind::boolean && a->as_bool() != is_and) return *a;
        auto b = eval(*e.children[1], scope);
        // Reached also when the left side failed, and that is what absorbs the error: 1 / 0 == 1
        // && false gives false, while 1 / 0 == 1 && true goes on to the next line and returns the
        // division error.
        if (b && b->kind() == Kind::boolean && b->as_bool() != is_and) return *b;
        if (!a) return a;
        // The left side's problem is reported ahead of the right one's. If the right side failed
        // there is no value to name, so a bool fills its place in the message.
        if (a->kind() != Kind::boolean) return no_overload(op, *a, b ? *b : Value(false));
        if (!b) return b;
        if (b->kind() != Kind::boolean) return no_overload(op, *a, *b);
        // Both sides are booleans and neither decided, so both equal is_and: true for &&, false
        // for ||.
        return Value(is_and);
    }

    // Evaluates the macros that walk a list or the keys of a map. Child 0 is the range, child 1
    // the predicate, or the transformation for map() with two arguments, and child 2 the
    // transformation for map() with three.
    R comprehension(const Expr& e, const Scope* scope) {
        auto range = eval(*e.children[0], scope);
        if (!range) return range;
        List items;
        if (range->kind() == Kind::list) {
            items = range->as_list();
        } else if (range->kind() == Kind::map) {
            // A map is walked over its keys, in the order of its iteration. The body reaches a
            // value by indexing the map with the key.
            for (const auto& [k, v] : range->as_map()) items.push_back(k.to_value());
        } else {
            return err("macro over a value of type '" + std::string(range->type_name()) +
                       "', which is neither a list nor a map");
        }
        // Evaluates the given child with the macro's variable bound to item, and insists on a
        // bool. Callers may therefore use as_bool() on a success without looking at the kind.
        auto predicate = [&](const Value& item, std::size_t child) -> R {
            Scope inner{e.name, item, scope};
            auto v = eval(*e.children[child], &inner);
            if (!v) return v;
            if (v->kind() != Kind::boolean)
                return err("the predicate of a macro gave a value of type '" + std::string(v->type_name()) +
                           "' instead of bool");
            return v;
        };
        switch (e.macro) {
            case Macro::all:
            case Macro::exists: {
                // all() and exists() are one loop with opposite deciding values. With an empty
                // range nothing decides, so all() gives true and exists() false.
                bool decisive = e.macro == Macro::exists;  // exists stops at true, all at false
                std::optional<EvalError> first_error;
                for (const auto& item : items) {
                    auto v = predicate(item, 1);
                    if (!v) {
                        // An error does not stop the loop, since a later item may still decide.
                        // [0, 2].exists(x, 4 / x == 2) fails for 0 but is true for 2, so the
                        // result is true. With [0, 1] no item decides and the division error is
                        // returned.
                        if (!first_error) first_error = v.error();
                        continue;
                    }
                    if (v->as_bool() == decisive) return Value(decisive);
                }
                if (first_error) return std::unexpected(*first_error);
                return Value(!decisive);
            }
            case Macro::exists_one: {
                // Unlike exists(), this macro returns at the first error, and it visits the items
                // after a second match too, so a failure there still counts.
                int count = 0;
                for (const auto& item : items) {
                    auto v = predicate(item, 1);
                    if (!v) return v;
                    if (v->as_bool()) ++count;
                }
                return Value(count == 1);
            }
            case Macro::filter: {
                List out;
                for (const auto& item : items) {
                    auto v = predicate(item, 1);
                    if (!v) return v;
                    if (v->as_bool()) out.push_back(item);
                }
                return Value(std::move(out));
            }
            case Macro::map:
            case Macro::map_filter: {
                List out;
                // In the form with three arguments the condition sits at child 1 and pushes the
                // transformation to child 2. [1, 2, 3].map(x, x > 1, x * 10) skips 1 and gives
                // [20, 30].
                std::size_t transform = e.macro == Macro::map ? 1 : 2;
                for (const auto& item : items) {
                    if (e.macro == Macro::map_filter) {
                        auto keep = predicate(item, 1);
                        if (!keep) return keep;
                        if (!keep->as_bool()) continue;
                    }
                    // The transformation does not go through predicate, which would refuse results
                    // that are not bool.
                    Scope inner{e.name, item, scope};
                    auto v = eval(*e.children[transform], &inner);
                    if (!v) return v;
                    out.push_back(std::move(*v));
                }
                return Value(std::move(out));
            }
        }
        return err("unsupported macro");
    }
};

}  // namespace

// Starts the walk without macro variables. Each call has its own Evaluator, and the tree is only
// read, so calls share nothing that changes. The root is dereferenced unchecked, so the program
// has to come from compile.
EvalResult<Value> Program::evaluate(const Context& context) const {
    Evaluator ev(context);
    return ev.eval(*root_, nullptr);
}

}  // namespace installer_commons::cel
