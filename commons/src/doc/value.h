#pragma once
// A free value of the YAML data model: null, boolean, integer, floating-point number, text,
// list, mapping (any value as key, entries in insertion order) or a tagged value. Free
// configuration trees are held as this, and the record writers produce it so that one tree
// serves both the YAML and the JSON writer.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace installer_commons::doc {

class Value;
using Sequence = std::vector<Value>;
using Mapping = std::vector<std::pair<Value, Value>>;

struct Tagged {
    std::string tag;  // without the leading "!"
    std::shared_ptr<Value> value;
    // An enumeration variant written by a record writer: YAML still writes "!tag", JSON an
    // object whose one key is the bare name (a free value's tag is written there as "!tag").
    bool variant = false;
};

struct Null {
    bool operator==(const Null&) const = default;
};

class Value {
public:
    enum class Kind { Null, Bool, Int, UInt, Float, String, Sequence, Mapping, Tagged };

    Value() : data_(Null{}) {}
    static Value null() { return Value(); }
    static Value boolean(bool b) { return Value(Data(b)); }
    static Value integer(std::int64_t i) { return Value(Data(i)); }
    static Value unsigned_integer(std::uint64_t u) { return Value(Data(u)); }
    static Value floating(double d) { return Value(Data(d)); }
    static Value string(std::string s) { return Value(Data(std::move(s))); }
    static Value sequence(Sequence items = {}) { return Value(Data(std::move(items))); }
    static Value mapping(Mapping entries = {}) { return Value(Data(std::move(entries))); }
    static Value tagged(std::string tag, Value inner);
    static Value variant(std::string name, Value inner);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool as_bool() const { return std::get<bool>(data_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
    double as_float() const { return std::get<double>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Sequence& as_sequence() const { return std::get<Sequence>(data_); }
    Sequence& as_sequence() { return std::get<Sequence>(data_); }
    const Mapping& as_mapping() const { return std::get<Mapping>(data_); }
    Mapping& as_mapping() { return std::get<Mapping>(data_); }
    const Tagged& as_tagged() const { return std::get<Tagged>(data_); }

    // Appends an entry to a mapping value (keys in the order given).
    Value& set(std::string key, Value value);

    bool operator==(const Value& other) const;

private:
    using Data = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Sequence, Mapping, Tagged>;
    explicit Value(Data d) : data_(std::move(d)) {}
    Data data_;
};

// The text of a floating-point number: the shortest digits that read back as the same number,
// in plain decimal notation with at least one digit after the point ("1.0", "0.001",
// "100000000000000000000.0"), "inf", "-inf" or "NaN".
std::string format_float(double value);

}  // namespace installer_commons::doc
