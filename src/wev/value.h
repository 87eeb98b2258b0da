// The values views read: nothing, booleans, numbers, texts (plain, authored in a view, or
// marked safe for HTML, JavaScript or CSS), maps, lists, records and functions.
//
// A Value is a small handle that borrows what it shows: a record, a list or a text must outlive
// every render that reads it. Data a page builds for one render goes into a Map, which keeps
// what is moved into it (texts, nested maps, lists); a page's rows are passed without copying
// as a list over the caller's own vector of records (wev::list(rows)).
//
// A record type names its fields once, next to the type, in a function found by
// argument-dependent lookup:
//
//   const wev::RecordType& wevRecord(const Check*) {
//     static const wev::RecordType t = wev::RecordBuilder<Check>("farmer.Check")
//         .field<&Check::Name>("Name", {.json = "name"})
//         .field<&Check::URL>("URL")
//         .build();
//     return t;
//   }
//
// Views reach a field under its own name in lower case ("url"), its JSON key and its column
// name, whichever was registered first.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvane::wev {

class Value;
class Map;
class Arena;
class RecordType;

// Text marked safe to write as HTML markup, as an event-handler attribute, or as a style.
struct SafeString {
  std::string text;
};
struct SafeJS {
  std::string text;
};
struct SafeCSS {
  std::string text;
};

// A function views can call: positional arguments first, keyword arguments gathered into one
// map after them. Texts it returns must live in the arena (or longer).
struct Function {
  std::function<Result<Value>(std::span<const Value> args, Arena& arena)> call;
};

enum class Kind : uint8_t {
  Nil,
  Bool,
  Int,
  Float,
  Text,
  Authored,  // a string literal written in a view
  SafeHTML,
  SafeJS,
  SafeCSS,
  Map,
  List,
  Record,  // a record, reached directly
  Ref,     // a reference to a record; may be null
  Func,
};

// How a list reaches its elements: a stride and a reader of one element.
struct ElemType {
  size_t stride;
  Value (*get)(const void* elem);
};

class Value {
 public:
  Value() : kind_(Kind::Nil), a_(0), b_(0), c_(0) {}
  Value(std::nullptr_t) : Value() {}
  Value(bool b) : kind_(Kind::Bool), a_(b ? 1 : 0), b_(0), c_(0) {}
  Value(int v) : Value(Kind::Int, static_cast<uint64_t>(static_cast<int64_t>(v))) {}
  Value(long v) : Value(Kind::Int, static_cast<uint64_t>(static_cast<int64_t>(v))) {}
  Value(long long v) : Value(Kind::Int, static_cast<uint64_t>(static_cast<int64_t>(v))) {}
  Value(unsigned v) : Value(Kind::Int, static_cast<uint64_t>(v)) {}
  // Past the signed range, a float.
  Value(unsigned long v);
  Value(unsigned long long v) : Value(static_cast<unsigned long>(v)) {}
  Value(double f);
  // Borrowed text.
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s) : Value(Kind::Text, s) {}
  Value(const Map& m) : Value(Kind::Map, reinterpret_cast<uintptr_t>(&m)) {}
  Value(const Function& f) : Value(Kind::Func, reinterpret_cast<uintptr_t>(&f)) {}

  static Value text(std::string_view s) { return Value(Kind::Text, s); }
  static Value authored(std::string_view s) { return Value(Kind::Authored, s); }
  static Value safeHTML(std::string_view s) { return Value(Kind::SafeHTML, s); }
  static Value safeJS(std::string_view s) { return Value(Kind::SafeJS, s); }
  static Value safeCSS(std::string_view s) { return Value(Kind::SafeCSS, s); }
  // An absent map, list, reference or function: null, unlike an empty one.
  static Value nullMap();
  static Value nullList();
  static Value nullRef(const RecordType& t);
  static Value nullFunc();
  // A list over n elements laid out from base.
  static Value list(const void* base, size_t n, const ElemType& et);
  static Value list(std::span<const Value> values);
  static Value record(const void* obj, const RecordType& t);
  static Value ref(const void* obj, const RecordType& t);

  Kind kind() const { return kind_; }
  bool isNil() const { return kind_ == Kind::Nil; }
  bool isText() const { return kind_ == Kind::Text || kind_ == Kind::Authored; }
  bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
  // Texts of every kind (plain, authored, safe).
  bool hasText() const { return kind_ >= Kind::Text && kind_ <= Kind::SafeCSS; }
  // A null reference, absent map or list, or null function.
  bool isNull() const;

  bool asBool() const { return a_ != 0; }
  int64_t asInt() const { return static_cast<int64_t>(a_); }
  double asFloat() const;
  // The number as a double (Int or Float).
  double asNumber() const { return kind_ == Kind::Int ? static_cast<double>(asInt()) : asFloat(); }
  std::string_view asText() const {
    return {reinterpret_cast<const char*>(a_), static_cast<size_t>(b_)};
  }
  const Map* asMap() const { return reinterpret_cast<const Map*>(a_); }
  const Function* asFunc() const { return reinterpret_cast<const Function*>(a_); }
  // Lists.
  size_t size() const { return static_cast<size_t>(b_); }
  Value at(size_t i) const;
  // Records and references.
  const void* object() const { return reinterpret_cast<const void*>(a_); }
  const RecordType& recordType() const { return *reinterpret_cast<const RecordType*>(b_); }

  // The same text as another kind (Authored to Text, say).
  Value withKind(Kind k) const {
    Value v = *this;
    v.kind_ = k;
    return v;
  }

 private:
  Value(Kind k, std::string_view s) : kind_(k) {
    a_ = reinterpret_cast<uintptr_t>(s.data());
    b_ = s.size();
    c_ = 0;
  }
  Value(Kind k, uint64_t a, uint64_t b = 0, uint64_t c = 0) : kind_(k), a_(a), b_(b), c_(c) {}

  Kind kind_;
  // Int/Bool/Float: a_; text: pointer a_, length b_; map/function: a_; list: base a_, size b_,
  // element type c_; record/ref: object a_, type b_.
  uint64_t a_;
  uint64_t b_;
  uint64_t c_;
};

// Names to values, in the order first set; setting a name again replaces its value in place.
// A Map keeps what is moved into it; borrowed values must outlive it.
class Map {
 public:
  Map() = default;
  Map(std::initializer_list<std::pair<std::string_view, Value>> entries);
  Map(Map&&) noexcept;
  Map& operator=(Map&&) noexcept;
  ~Map();
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  Map& set(std::string_view key, Value v);
  // Keeps the text.
  template <class S>
  requires std::same_as<std::remove_cvref_t<S>, std::string> Map& set(std::string_view key, S&& s) {
    return setOwned(key, std::string(std::forward<S>(s)));
  }
  // A literal is borrowed: it lives as long as the program.
  template <size_t N>
  Map& set(std::string_view key, const char (&s)[N]) {
    return set(key, Value(std::string_view(s)));
  }
  Map& set(std::string_view key, SafeString s);
  Map& set(std::string_view key, SafeJS s);
  Map& set(std::string_view key, SafeCSS s);
  Map& set(std::string_view key, Map m);                 // keeps the map
  Map& set(std::string_view key, std::vector<Value> v);  // keeps the list

  const Value* find(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }
  // Where the map keeps what is moved into it; evaluation and pages may keep more there.
  Arena& arena();
  // Keeps obj as long as the map: locals.set("rows", wev::list(locals.keep(std::move(rows)))).
  template <class T>
  const T& keep(T obj);

 private:
  Map& setOwned(std::string_view key, std::string s);
  std::vector<std::pair<std::string, Value>> entries_;
  std::unique_ptr<Arena> arena_;
};

// Owns what evaluation or a page creates: texts, maps and lists, each at a fixed address for
// the arena's life.
class Arena {
 public:
  std::string_view keep(std::string s);
  const Map& keep(Map m);
  std::span<const Value> keep(std::vector<Value> v);
  // Keeps any object (a page's rows, say) for the arena's life.
  template <class T>
  const T& keep(T obj) {
    auto p = std::make_shared<const T>(std::move(obj));
    const T& ref = *p;
    keepShared(std::move(p));
    return ref;
  }

 private:
  void keepShared(std::shared_ptr<const void> p);
  struct Store;
  struct StoreDeleter {
    void operator()(Store* s) const;
  };
  Store& store();
  std::unique_ptr<Store, StoreDeleter> store_;  // made on first use: most renders keep nothing
};

template <class T>
const T& Map::keep(T obj) {
  return arena().keep(std::move(obj));
}

// The fields of one record type, by the names views may use.
class RecordType {
 public:
  using Getter = Value (*)(const void* obj);
  struct Tags {
    std::string_view json = {};  // the JSON key; only the part before a comma counts
    std::string_view db = {};    // the column name; likewise
  };

  explicit RecordType(std::string name) : name_(std::move(name)) {}
  // The type's name in messages ("farmer.Check").
  const std::string& name() const { return name_; }
  void add(std::string_view field, Getter get, Tags tags);
  // The getter registered under exactly this name, or nullptr.
  Getter find(std::string_view name) const;
  // The fields in declaration order, each by its first name (for printing).
  const std::vector<std::pair<std::string, Getter>>& fields() const { return fields_; }

 private:
  void index(std::string_view name, Getter get);
  std::string name_;
  std::vector<std::pair<std::string, Getter>> fields_;
  std::vector<std::pair<std::string, Getter>> names_;  // first registration wins
};

template <class T>
concept Record = requires(const T* p) {
  { wevRecord(p) } -> std::convertible_to<const RecordType&>;
};

template <class T>
const RecordType& recordTypeOf() {
  return wevRecord(static_cast<const T*>(nullptr));
}

template <class T>
Value value(const T& x);

template <class T>
struct ElemTypeOf {
  static constexpr ElemType et{sizeof(T),
                               [](const void* p) { return value(*static_cast<const T*>(p)); }};
};

// A list borrowing the caller's vector: elements are read as they are visited.
template <class T>
Value list(const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return Value::list(std::span<const Value>(v));
  } else {
    return Value::list(v.data(), v.size(), ElemTypeOf<T>::et);
  }
}

// The value view code sees for a C++ value; the value is borrowed.
template <class T>
Value value(const T& x) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return x;
  } else if constexpr (std::is_same_v<U, bool>) {
    return Value(x);
  } else if constexpr (std::is_integral_v<U>) {
    return Value(x);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value(static_cast<double>(x));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return Value::text(x);
  } else if constexpr (std::is_same_v<U, SafeString>) {
    return Value::safeHTML(x.text);
  } else if constexpr (std::is_same_v<U, SafeJS>) {
    return Value::safeJS(x.text);
  } else if constexpr (std::is_same_v<U, SafeCSS>) {
    return Value::safeCSS(x.text);
  } else if constexpr (std::is_same_v<U, Map>) {
    return Value(x);
  } else if constexpr (std::is_same_v<U, Function>) {
    return Value(x);
  } else if constexpr (Record<U>) {
    return Value::record(&x, recordTypeOf<U>());
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    static_assert(Record<P>, "a pointer must point to a record type");
    return Value::ref(x, recordTypeOf<P>());
  } else if constexpr (requires {
                         x.get();
                         typename U::element_type;
                       }) {
    using P = std::remove_cv_t<typename U::element_type>;
    static_assert(Record<P>, "a smart pointer must point to a record type");
    return Value::ref(x.get(), recordTypeOf<P>());
  } else if constexpr (requires {
                         x.has_value();
                         *x;
                         typename U::value_type;
                       }) {
    return x.has_value() ? value(*x) : Value();
  } else if constexpr (requires {
                         x.data();
                         x.size();
                         typename U::value_type;
                       }) {
    return list(x);
  } else {
    static_assert(sizeof(U) == 0, "no view value for this type");
  }
}

// Builds a RecordType: one field() per field a view may read, in declaration order.
template <class T>
class RecordBuilder {
 public:
  explicit RecordBuilder(std::string name) : t_(std::move(name)) {}
  template <auto M>
  RecordBuilder& field(std::string_view name, RecordType::Tags tags = {}) {
    t_.add(
        name, [](const void* o) { return value(static_cast<const T*>(o)->*M); }, tags);
    return *this;
  }
  RecordType build() { return std::move(t_); }

 private:
  RecordType t_;
};

// The type's name in messages: "string" for texts of every plain kind, "bool", "int64",
// "float64", "wev.SafeString", "map", "slice", the record's name (with "*" for a reference),
// "func", "nil".
std::string typeName(const Value& v);

// Appends the text form of v: nothing for nil, integers in decimal, "true"/"false", floats
// as numbers (integral ones without a fraction), texts as they are, anything else printed
// generically ("[a b]", "map[k:v]", "{f1 f2}").
void appendText(std::string& out, const Value& v);
std::string stringify(const Value& v);
// The shortest text that reads back as f (see appendText).
void appendFloat(std::string& out, double f);

// The text form for messages (%v): like stringify, with nil as "<nil>".
std::string printed(const Value& v);

// Truthiness for && and ||: nil is false, a boolean is itself, a null reference, map, list or
// function is false, everything else is true (zero and "" included).
bool truthy(const Value& v);

}  // namespace kelvane::wev
