/*
 * Walks a compiled template tree and appends its output to a string. render() handles the nodes
 * and eval() the expressions; defined() stands between them and turns a missing value into an
 * error, while the "is" tests call eval() directly so that they can see one. Stored values are
 * passed by pointer into the context, the tree or locals_, so the context and the tree must stay
 * unchanged during a render. Loops push their names onto locals_, which is searched before the
 * context.
 */
#include "template/renderer.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

namespace installer_commons::template_engine {

namespace {

// The result of an expression: either a pointer to a value stored elsewhere or a value just
// computed. Being undefined differs from being null, but get() gives null for both, so callers
// have to test the flag first.
struct Operand {
    const nlohmann::json* ref = nullptr;
    nlohmann::json owned;
    bool undefined = false;
    std::string why;  // for undefined: what made it so

    // Chosen at each call; a ref pointing at the object's own "owned" would be left behind when
    // the Operand is moved.
    const nlohmann::json& get() const { return ref ? *ref : owned; }
    static Operand value(nlohmann::json j) {
        Operand o;
        o.owned = std::move(j);
        return o;
    }
    static Operand of(const nlohmann::json& j) {
        Operand o;
        o.ref = &j;
        return o;
    }
};

std::string kind_of(const nlohmann::json& j) {
    if (j.is_null()) return "none";
    if (j.is_boolean()) return "a boolean";
    if (j.is_number()) return "a number";
    if (j.is_string()) return "a string";
    if (j.is_array()) return "a list";
    return "an object";
}

// A string that is output directly is written as it is, but inside a list or an object it is
// quoted: the text x gives x, while the list of x and null gives ["x", none].
void write_value(const nlohmann::json& j, std::string& out, bool nested) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: out += "none"; break;
        case nlohmann::json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::string:
            if (nested) out += json_text(j);
            else out += j.get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::array: {
            out += "[";
            bool first = true;
            for (const auto& v : j) {
                if (!first) out += ", ";
                first = false;
                write_value(v, out, true);
            }
            out += "]";
            break;
        }
        case nlohmann::json::value_t::object: {
            out += "{";
            bool first = true;
            for (const auto& [k, v] : j.items()) {
                if (!first) out += ", ";
                first = false;
                out += json_text(k) + ": ";
                write_value(v, out, true);
            }
            out += "}";
            break;
        }
        default: out += json_text(j); break;
    }
}

// Null, false, zero and empty strings, lists and objects count as false. The text "0" counts as
// true, because it is not empty.
bool truthy(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return false;
        case nlohmann::json::value_t::boolean: return j.get<bool>();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return j.get<double>() != 0;
        case nlohmann::json::value_t::string:
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object: return !j.empty();
        default: return false;
    }
}

class Renderer {
public:
    Renderer(const nlohmann::json& context, const std::string& name) : context_(context), name_(name) {}

    // Output is appended as the walk goes on, so after a failure the text of the earlier nodes is
    // still in out.
    util::Status render(const Node& n, std::string& out) {
        switch (n.kind) {
            case NodeKind::sequence:
                for (const auto& k : n.kids) QV_TRY_VOID(render(*k, out));
                return {};
            case NodeKind::text: out += n.text; return {};
            case NodeKind::output: {
                auto v = QV_TRY(defined(*n.expr));
                write_value(v.get(), out, false);
                return {};
            }
            case NodeKind::branch:
                // The first body whose condition holds is rendered, and later conditions are not
                // even evaluated. A body without a condition is the else. If nothing matches,
                // nothing is written.
                for (std::size_t i = 0; i < n.kids.size(); ++i) {
                    if (i < n.conds.size()) {
                        auto c = QV_TRY(defined(*n.conds[i]));
                        if (!truthy(c.get())) continue;
                    }
                    return render(*n.kids[i], out);
                }
                return {};
            case NodeKind::loop: {
                // Must live until the loop ends, because the items of a list are passed on as
                // pointers into it.
                auto seq = QV_TRY(defined(*n.expr));
                const auto& s = seq.get();
                std::vector<nlohmann::json> keys;  // objects iterate over their keys
                if (s.is_object())
                    for (const auto& [k, v] : s.items()) keys.emplace_back(k);
                else if (!s.is_array())
                    return fail_at(n.line, "cannot iterate over " + kind_of(s) + " ('" + describe(*n.expr) + "')");
                std::size_t count = s.is_object() ? keys.size() : s.size();
                // An empty list or object gives no passes and no error.
                for (std::size_t i = 0; i < count; ++i) {
                    Operand item = s.is_object() ? Operand::value(keys[i]) : Operand::of(s[i]);
                    // On the second of three passes this is index 2, index0 1, first false, last
                    // false and length 3.
                    Operand loop = Operand::value({{"index", i + 1}, {"index0", i}, {"first", i == 0},
                                                   {"last", i + 1 == count}, {"length", count}});
                    // The order matters, as lookups start from the back: a loop variable that is
                    // itself called "loop" hides these counters, and an inner loop's entries hide
                    // those of the outer one.
                    locals_.emplace_back("loop", std::move(loop));
                    locals_.emplace_back(n.var, std::move(item));
                    // The status is kept until both entries are removed, so locals_ is balanced
                    // after a failure too.
                    auto st = render(*n.kids[0], out);
                    locals_.pop_back();
                    locals_.pop_back();
                    if (!st) return st;
                }
                return {};
            }
        }
        return {};
    }

private:
    const nlohmann::json& context_;
    const std::string& name_;
    std::deque<std::pair<std::string, Operand>> locals_;  // references stay valid as it grows

    std::unexpected<util::Error> fail_at(int line, const std::string& msg) const {
        return util::fail(msg + " (in " + name_ + ", line " + std::to_string(line) + ")");
    }

    util::Result<Operand> defined(const Expr& e) {
        auto v = QV_TRY(eval(e));
        // Names the whole chain and then the reason, if there is one: for a.b where a is a string,
        // the message is "undefined value 'a.b' ('a' is a string)".
        if (v.undefined) return fail_at(e.line, "undefined value '" + describe(e) + "'" + v.why);
        return v;
    }

    Operand undefined(std::string why = {}) {
        Operand o;
        o.undefined = true;
        o.why = std::move(why);
        return o;
    }

    // Objects are read by string, lists by integer or by a string of digits; other pairs are
    // undefined with a reason. A missing key gets no reason, since the chain in the message
    // already names it.
    Operand member(const Expr& base_expr, const Operand& base, const nlohmann::json& key) {
        const auto& b = base.get();
        if (b.is_object() && key.is_string()) {
            auto it = b.find(key.get<std::string>());
            if (it == b.end()) return undefined();
            return Operand::of(*it);
        }
        if (b.is_array() && key.is_number_integer()) {
            auto i = key.get<std::int64_t>();
            auto requested = i;
            // Negative indexes count from the end: in a list of three, -1 becomes 2, while -4
            // becomes -1 and is refused. The message shows the index as requested.
            if (i < 0) i += static_cast<std::int64_t>(b.size());
            if (i < 0 || static_cast<std::size_t>(i) >= b.size())
                return undefined(" ('" + describe(base_expr) + "' has no element " + std::to_string(requested) + ")");
            return Operand::of(b[static_cast<std::size_t>(i)]);
        }
        // At most nine digits are accepted, so std::stoll cannot overflow. The second call gets a
        // number as its key and does not come back here.
        if (b.is_array() && key.is_string()) {
            // "items.0" reads element 0, as in attribute lookups of the Jinja kind.
            const auto& k = key.get_ref<const std::string&>();
            if (!k.empty() && k.find_first_not_of("0123456789") == std::string::npos && k.size() < 10)
                return member(base_expr, base, nlohmann::json(std::stoll(k)));
        }
        return undefined(" ('" + describe(base_expr) + "' is " + kind_of(b) + ")");
    }

    // A missing value is returned as an undefined Operand, not as an error, so that the caller can
    // decide. A returned pointer is good only as long as the context, tree or local entry behind
    // it.
    util::Result<Operand> eval(const Expr& e) {
        switch (e.kind) {
            case ExprKind::literal: return Operand::of(e.literal);
            // The newest local wins, then the context. If the context is not an object, names
            // other than locals are undefined.
            case ExprKind::name: {
                for (auto it = locals_.rbegin(); it != locals_.rend(); ++it)
                    if (it->first == e.text) {
                        Operand o;
                        // Points at the value behind the entry: a list item leads straight to the
                        // list element, while an object key or the loop counters lie in the entry
                        // itself.
                        o.ref = &it->second.get();
                        return o;
                    }
                if (context_.is_object()) {
                    auto it = context_.find(e.text);
                    if (it != context_.end()) return Operand::of(*it);
                }
                return undefined();
            }
            case ExprKind::attr:
            case ExprKind::item: {
                auto base = QV_TRY(eval(*e.kids[0]));
                if (base.undefined) return base;  // reported under the full chain
                nlohmann::json key;
                if (e.kind == ExprKind::attr) {
                    key = e.text;
                } else {
                    // An index has to be defined even inside a test: with a present and b missing,
                    // "a[b] is defined" is an error, not false.
                    auto k = QV_TRY(defined(*e.kids[1]));
                    key = k.get();
                }
                Operand out = member(*e.kids[0], base, key);
                if (!base.ref && out.ref) out = Operand::value(*out.ref);  // base dies here: copy
                return out;
            }
            case ExprKind::logical_not: {
                auto v = QV_TRY(defined(*e.kids[0]));
                return Operand::value(!truthy(v.get()));
            }
            case ExprKind::logical_and:
            case ExprKind::logical_or: {
                bool is_and = e.kind == ExprKind::logical_and;
                auto l = QV_TRY(defined(*e.kids[0]));
                // A false left side settles "and", a true one settles "or". The right side is then
                // not evaluated, so "a is defined and a.b" does not fail when a is missing.
                if (truthy(l.get()) != is_and) return Operand::value(!is_and);
                auto r = QV_TRY(defined(*e.kids[1]));
                // The result is a boolean, not one of the operands: "'x' or 'y'" gives true.
                return Operand::value(truthy(r.get()));
            }
            case ExprKind::test: {
                // Uses eval() and not defined(), so "a.b.c is defined" is simply false when a is
                // missing.
                auto v = QV_TRY(eval(*e.kids[0]));
                bool result;
                if (e.text == "defined") result = !v.undefined;
                else if (e.text == "undefined") result = v.undefined;
                else {
                    // "none" asks about a value, so a missing one is an error here and does not
                    // pass for null.
                    if (v.undefined) return fail_at(e.line, "undefined value '" + describe(*e.kids[0]) + "'" + v.why);
                    result = v.get().is_null();
                }
                // With negated set, the comparison flips the result: true != true gives false.
                return Operand::value(result != e.negated);
            }
            case ExprKind::compare: {
                auto l = QV_TRY(defined(*e.kids[0]));
                auto r = QV_TRY(defined(*e.kids[1]));
                const auto& a = l.get();
                const auto& b = r.get();
                const std::string& op = e.text;
                // Equality takes operands of different kinds: 1 == "1" is false, not an error.
                if (op == "==") return Operand::value(a == b);
                if (op == "!=") return Operand::value(a != b);
                // In a string this looks for a substring, in a list for an equal element, in an
                // object for a key.
                if (op == "in" || op == "not in") {
                    bool found;
                    if (b.is_string() && a.is_string()) found = b.get_ref<const std::string&>().find(a.get_ref<const std::string&>()) != std::string::npos;
                    else if (b.is_array()) found = std::find(b.begin(), b.end(), a) != b.end();
                    else if (b.is_object() && a.is_string()) found = b.contains(a.get<std::string>());
                    else return fail_at(e.line, "cannot test membership of " + kind_of(a) + " in " + kind_of(b));
                    // For "not in" with nothing found this is false == false, which gives true.
                    return Operand::value(found == (op == "in"));
                }
                // The JSON library would also order values of different types, by their type, so
                // mixed pairs are refused before the operators are used.
                bool ordered = (a.is_number() && b.is_number()) || (a.is_string() && b.is_string());
                if (!ordered) return fail_at(e.line, "cannot compare " + kind_of(a) + " with " + kind_of(b));
                bool result = op == "<" ? a < b : op == "<=" ? a <= b : op == ">" ? a > b : a >= b;
                return Operand::value(result);
            }
        }
        return Operand::value(nullptr);
    }
};

}  // namespace

// Each call gets its own Renderer, so no loop names carry over from one render to the next.
util::Status render_tree(const Node& root, const nlohmann::json& context, const std::string& name, std::string& out) {
    Renderer renderer(context, name);
    return renderer.render(root, out);
}

}  // namespace installer_commons::template_engine
