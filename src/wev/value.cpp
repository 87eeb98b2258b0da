/*
 * Implements the values that templates work on: how they are packed, who keeps their data, how
 * names are looked up and how they are printed. A Value is a kind with a few machine words, so
 * copying it copies no text, map or list; an Arena or the caller has to keep what it points to. A
 * Map has an arena of its own for the data it is asked to own. For printing, appendText enters
 * appendScalar, which passes containers to appendGeneric, and that calls back for each element
 * with a greater depth.
 */
#include "wev/value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace kelvane::wev {

namespace {

// Describes a list whose elements are Values already: the stride is their size and the getter
// returns a copy.
const ElemType kValueElem{sizeof(Value),
                          [](const void* p) { return *static_cast<const Value*>(p); }};

}  // namespace

Value::Value(unsigned long v) : Value() {
  // A number above the int64_t maximum becomes a double, giving up low digits instead of turning
  // negative.
  if (v > static_cast<unsigned long>(std::numeric_limits<int64_t>::max())) {
    *this = Value(static_cast<double>(v));
  } else {
    *this = Value(Kind::Int, static_cast<uint64_t>(v));
  }
}

// The word stores the bits of the double, not a converted number, so asFloat gets back exactly the
// same value.
Value::Value(double f) : Value(Kind::Float, std::bit_cast<uint64_t>(f)) {}

double Value::asFloat() const { return std::bit_cast<double>(a_); }

Value Value::nullMap() { return Value(Kind::Map, 0); }
Value Value::nullList() { return Value(Kind::List, 0, 0, 0); }
Value Value::nullFunc() { return Value(Kind::Func, 0); }
// The type is kept although there is no object, so typeName can still name a null reference.
Value Value::nullRef(const RecordType& t) {
  return Value(Kind::Ref, 0, reinterpret_cast<uintptr_t>(&t));
}

Value Value::list(const void* base, size_t n, const ElemType& et) {
  return Value(Kind::List, reinterpret_cast<uintptr_t>(base), n, reinterpret_cast<uintptr_t>(&et));
}

// The elements are not copied: the Value points at the span's storage, which must outlive it and
// must not move.
Value Value::list(std::span<const Value> values) {
  return list(values.data(), values.size(), kValueElem);
}

Value Value::record(const void* obj, const RecordType& t) {
  return Value(Kind::Record, reinterpret_cast<uintptr_t>(obj), reinterpret_cast<uintptr_t>(&t));
}

Value Value::ref(const void* obj, const RecordType& t) {
  return Value(Kind::Ref, reinterpret_cast<uintptr_t>(obj), reinterpret_cast<uintptr_t>(&t));
}

bool Value::isNull() const {
  switch (kind_) {
    case Kind::Map:
    case Kind::Ref:
    case Kind::Func:
      return a_ == 0;
    // A list is null by its missing element type, not by its address, because an empty vector may
    // well have a null data pointer without being a null list.
    case Kind::List:
      return c_ == 0;
    default:
      return false;
  }
}

// Does no range check: i must be below size() and the list not null, as the element type is read
// through c_. With a stride of 16, element 3 is read 48 bytes after the base.
Value Value::at(size_t i) const {
  const auto* et = reinterpret_cast<const ElemType*>(c_);
  return et->get(reinterpret_cast<const char*>(a_) + i * et->stride);
}

// Deques, because adding at the end leaves existing elements where they are and Values hold
// pointers to them. In a vector, growth would move the strings and maps. objects only keeps its
// entries alive.
struct Arena::Store {
  std::deque<std::string> strings;
  std::deque<Map> maps;
  std::deque<std::vector<Value>> lists;
  std::vector<std::shared_ptr<const void>> objects;
};

void Arena::keepShared(std::shared_ptr<const void> p) { store().objects.push_back(std::move(p)); }

void Arena::StoreDeleter::operator()(Store* s) const { delete s; }

// The store is created on first use, so an arena that keeps nothing allocates nothing.
Arena::Store& Arena::store() {
  if (!store_) store_.reset(new Store);
  return *store_;
}

std::string_view Arena::keep(std::string s) { return store().strings.emplace_back(std::move(s)); }

const Map& Arena::keep(Map m) { return store().maps.emplace_back(std::move(m)); }

std::span<const Value> Arena::keep(std::vector<Value> v) {
  return store().lists.emplace_back(std::move(v));
}

Map::Map(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  entries_.reserve(entries.size());
  for (const auto& [k, v] : entries) set(k, v);
}

// A move takes the entries and the arena along, and the arena stays at its address, so Values that
// point into it remain valid.
Map::Map(Map&&) noexcept = default;
Map& Map::operator=(Map&&) noexcept = default;
Map::~Map() = default;

Arena& Map::arena() {
  if (!arena_) arena_ = std::make_unique<Arena>();
  return *arena_;
}

// Replacing keeps the entry's position and address, so a pointer from find then shows the new
// value. Adding a new key may move all entries and makes such pointers invalid.
Map& Map::set(std::string_view key, Value v) {
  for (auto& [k, old] : entries_) {
    if (k == key) {
      old = v;
      return *this;
    }
  }
  entries_.emplace_back(std::string(key), v);
  return *this;
}

// The text moves into the map's own arena. Overwriting the key later does not free it; it stays
// until the map is destroyed.
Map& Map::setOwned(std::string_view key, std::string s) {
  return set(key, Value::text(arena().keep(std::move(s))));
}
Map& Map::set(std::string_view key, SafeString s) {
  return set(key, Value::safeHTML(arena().keep(std::move(s.text))));
}
Map& Map::set(std::string_view key, SafeJS s) {
  return set(key, Value::safeJS(arena().keep(std::move(s.text))));
}
Map& Map::set(std::string_view key, SafeCSS s) {
  return set(key, Value::safeCSS(arena().keep(std::move(s.text))));
}
Map& Map::set(std::string_view key, Map m) { return set(key, Value(arena().keep(std::move(m)))); }
Map& Map::set(std::string_view key, std::vector<Value> v) {
  return set(key, Value::list(arena().keep(std::move(v))));
}

const Value* Map::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return &v;
  }
  return nullptr;
}

namespace {

// Gives "name" for "name,omitempty". Without a comma, find returns npos and substr keeps the whole
// text.
std::string_view beforeComma(std::string_view s) { return s.substr(0, s.find(',')); }

}  // namespace

// The first field to claim a name keeps it; later claims and empty names are ignored.
void RecordType::index(std::string_view name, Getter get) {
  if (name.empty()) return;
  for (const auto& [n, g] : names_) {
    if (n == name) return;
  }
  names_.emplace_back(std::string(name), get);
}

// fields_ gets one entry per field, in order, for printing; names_ gets up to three for lookup. A
// field UserID with the json tag "user_id,omitempty" is found as userid and user_id.
void RecordType::add(std::string_view field, Getter get, Tags tags) {
  std::string lower = asciiLower(field);
  fields_.emplace_back(lower, get);
  index(lower, get);
  index(beforeComma(tags.json), get);
  index(beforeComma(tags.db), get);
}

RecordType::Getter RecordType::find(std::string_view name) const {
  for (const auto& [n, g] : names_) {
    if (n.size() == name.size() && std::memcmp(n.data(), name.data(), name.size()) == 0) return g;
  }
  return nullptr;
}

std::string typeName(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int64";
    case Kind::Float:
      return "float64";
    case Kind::Text:
    case Kind::Authored:
      return "string";
    case Kind::SafeHTML:
      return "wev.SafeString";
    case Kind::SafeJS:
      return "wev.SafeJS";
    case Kind::SafeCSS:
      return "wev.SafeCSS";
    case Kind::Map:
      return "map";
    case Kind::List:
      return "slice";
    case Kind::Record:
      return v.recordType().name();
    case Kind::Ref:
      return "*" + v.recordType().name();
    case Kind::Func:
      return "func";
  }
  return "unknown";
}

// Whole numbers are written without point or exponent, other numbers in fixed or scientific form
// depending on their size.
void appendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[400];  // the longest fixed form of a double is 309 digits and a sign
  if (f == 0) {
    out += '0';  // -0 too
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus sign, so for "1.5e+20" reading starts after the plus.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (std::trunc(f) == f) {
    // The shortest digits, then zeros up to the units: 1e300 is a 1 and 300 zeros. Never
    // through an integer type, which cannot hold most of these.
    size_t digits = 0;
    for (char c : sci.substr(0, e)) {
      if (c == '-') out += c;
      if (c >= '0' && c <= '9') {
        out += c;
        digits++;
      }
    }
    // 1500 arrives as "1.5e+03": the digits 15 are written, four places are needed, so two zeros
    // follow.
    if (exp + 1 > static_cast<int>(digits)) out.append(static_cast<size_t>(exp + 1) - digits, '0');
    return;
  }
  // 123456.5 has exponent 5 and stays fixed; 1234567.5 has exponent 6 and is written as
  // 1.2345675e+06.
  if (exp >= -4 && exp <= 5) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, r.ptr);
  } else {
    out += sci;
  }
}

namespace {

void appendGeneric(std::string& out, const Value& v, int depth);

void appendInt(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Nil writes nothing, even within a list, so a list of nil and 1 prints as "[ 1]". Kinds handed to
// appendGeneric are handled there and do not come back at the same depth.
void appendScalar(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::Nil:
      return;
    case Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Kind::Int:
      appendInt(out, v.asInt());
      return;
    case Kind::Float:
      appendFloat(out, v.asFloat());
      return;
    case Kind::Text:
    case Kind::Authored:
    case Kind::SafeHTML:
    case Kind::SafeJS:
    case Kind::SafeCSS:
      out += v.asText();
      return;
    default:
      appendGeneric(out, v, depth);
  }
}

// Go-like printing for values that have no text form of their own; deep structures are cut
// short so that a cyclic or huge value cannot run away.
void appendGeneric(std::string& out, const Value& v, int depth) {
  if (depth > 8) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Kind::Map: {
      if (v.isNull()) {
        out += "map[]";
        return;
      }
      // Sorting pointers by key makes the output independent of insertion order without copying
      // entries: b:2, a:1 prints as map[a:1 b:2].
      std::vector<const std::pair<std::string, Value>*> sorted;
      for (const auto& e : v.asMap()->entries()) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += "map[";
      for (size_t i = 0; i < sorted.size(); i++) {
        if (i) out += ' ';
        out += sorted[i]->first;
        out += ':';
        appendScalar(out, sorted[i]->second, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::List:
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ' ';
        appendScalar(out, v.at(i), depth + 1);
      }
      out += ']';
      return;
    case Kind::Record:
    case Kind::Ref: {
      if (v.isNull()) {
        out += "<nil>";
        return;
      }
      if (v.kind() == Kind::Ref) out += '&';
      out += '{';
      bool first = true;
      // Only the values are printed, without field names, as in {1 abc}.
      for (const auto& [name, get] : v.recordType().fields()) {
        if (!first) out += ' ';
        first = false;
        appendScalar(out, get(v.object()), depth + 1);
      }
      out += '}';
      return;
    }
    case Kind::Func:
      out += v.isNull() ? "<nil>" : "func";
      return;
    default:
      appendScalar(out, v, depth);
  }
}

}  // namespace

void appendText(std::string& out, const Value& v) { appendScalar(out, v, 0); }

std::string stringify(const Value& v) {
  std::string out;
  appendText(out, v);
  return out;
}

std::string printed(const Value& v) {
  if (v.isNil()) return "<nil>";
  return stringify(v);
}

// Only nil, false and null references are falsy. Zero, empty text and an empty list that is not
// null are truthy.
bool truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      return false;
    case Kind::Bool:
      return v.asBool();
    default:
      return !v.isNull();
  }
}

}  // namespace kelvane::wev
