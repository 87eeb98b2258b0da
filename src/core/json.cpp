#include "core/json.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace kelvane::core {

namespace {

using std::string_view;

// How a field is written.
enum class Form {
  kAlways,
  kOmitEmpty,  // left out when empty or absent
  kBase64,     // a std::string of raw bytes, always written
};

// Calls f(name, field, form) for each field of a record, in declaration order. Rec may be
// const or not, so one list serves encoding and decoding.
template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, Job>
void eachField(Rec& r, F&& f) {
  f("Repo", r.Repo, Form::kAlways);
  f("SHA", r.SHA, Form::kAlways);
  f("Dir", r.Dir, Form::kAlways);
  f("Name", r.Name, Form::kAlways);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, Check>
void eachField(Rec& r, F&& f) {
  f("Dir", r.Dir, Form::kAlways);
  f("Name", r.Name, Form::kAlways);
  f("RunID", r.RunID, Form::kAlways);
  f("State", r.State, Form::kAlways);
  f("Desc", r.Desc, Form::kAlways);
  f("ElapsedMS", r.ElapsedMS, Form::kAlways);
  f("CreatedAt", r.CreatedAt, Form::kAlways);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, Comment>
void eachField(Rec& r, F&& f) {
  f("ID", r.ID, Form::kAlways);
  f("Author", r.Author, Form::kAlways);
  f("Body", r.Body, Form::kAlways);
  f("CreatedAt", r.CreatedAt, Form::kAlways);
  f("EditedAt", r.EditedAt, Form::kOmitEmpty);
  f("ReviewedSHA", r.ReviewedSHA, Form::kOmitEmpty);
  f("Relation", r.Relation, Form::kOmitEmpty);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, Conflict>
void eachField(Rec& r, F&& f) {
  f("Base", r.Base, Form::kAlways);
  f("Paths", r.Paths, Form::kAlways);
  f("More", r.More, Form::kAlways);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, Change>
void eachField(Rec& r, F&& f) {
  f("Repo", r.Repo, Form::kAlways);
  f("Num", r.Num, Form::kAlways);
  f("ID", r.ID, Form::kAlways);
  f("Title", r.Title, Form::kAlways);
  f("Body", r.Body, Form::kAlways);
  f("Branch", r.Branch, Form::kAlways);
  f("Head", r.Head, Form::kAlways);
  f("Status", r.Status, Form::kAlways);
  f("MergeSHA", r.MergeSHA, Form::kAlways);
  f("Author", r.Author, Form::kAlways);
  f("CreatedAt", r.CreatedAt, Form::kAlways);
  f("UpdatedAt", r.UpdatedAt, Form::kAlways);
  f("Comments", r.Comments, Form::kOmitEmpty);
  f("Checks", r.Checks, Form::kOmitEmpty);
  f("Conflicts", r.Conflicts, Form::kOmitEmpty);
  f("HeadState", r.HeadState, Form::kOmitEmpty);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, Repo>
void eachField(Rec& r, F&& f) {
  f("Slug", r.Slug, Form::kAlways);
  f("Owner", r.Owner, Form::kAlways);
  f("Name", r.Name, Form::kAlways);
  f("DefaultBranch", r.DefaultBranch, Form::kAlways);
  f("State", r.State, Form::kAlways);
  f("SeedError", r.SeedError, Form::kAlways);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, Deploy>
void eachField(Rec& r, F&& f) {
  f("ID", r.ID, Form::kAlways);
  f("Repo", r.Repo, Form::kAlways);
  f("Service", r.Service, Form::kAlways);
  f("SHA", r.SHA, Form::kAlways);
  f("Deployer", r.Deployer, Form::kAlways);
  f("SourceRef", r.SourceRef, Form::kAlways);
  f("DeployedAt", r.DeployedAt, Form::kAlways);
  f("Changes", r.Changes, Form::kOmitEmpty);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, Service>
void eachField(Rec& r, F&& f) {
  f("Repo", r.Repo, Form::kAlways);
  f("Name", r.Name, Form::kAlways);
  f("Live", r.Live, Form::kOmitEmpty);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, BoxPingReq>
void eachField(Rec& r, F&& f) {
  f("ID", r.ID, Form::kAlways);
  f("Host", r.Host, Form::kAlways);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, BoxState>
void eachField(Rec& r, F&& f) {
  f("ID", r.ID, Form::kAlways);
  f("Job", r.Job, Form::kAlways);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, BoxJobUpdateReq>
void eachField(Rec& r, F&& f) {
  f("Job", r.Job, Form::kAlways);
  f("Status", r.Status, Form::kAlways);
  f("Desc", r.Desc, Form::kAlways);
  f("URL", r.URL, Form::kAlways);
  f("Output", r.Output, Form::kBase64);
  f("Elapsed", r.Elapsed, Form::kAlways);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, RetryReq>
void eachField(Rec& r, F&& f) { f("ResultID", r.ResultID, Form::kAlways); }

template <class T>
concept Record = requires(const T& r) {
  eachField(r, [](string_view, const auto&, Form) {});
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    return false;
  }
}

// ---- encoding

template <class J, class T>
J encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, TimePoint>) {
    return formatTime(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return v.count();
  } else if constexpr (IsOptional<T>::value) {
    return v ? encodeValue<J>(*v) : J(nullptr);
  } else if constexpr (IsVector<T>::value) {
    J arr = J::array();
    for (const auto& item : v) arr.push_back(encodeValue<J>(item));
    return arr;
  } else if constexpr (Record<T>) {
    J obj = J::object();
    eachField(v, [&](string_view name, const auto& field, Form form) {
      if (form == Form::kOmitEmpty && isEmpty(field)) return;
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
        if (form == Form::kBase64) {
          obj[std::string(name)] = base64Encode(field);
          return;
        }
      }
      obj[std::string(name)] = encodeValue<J>(field);
    });
    return obj;
  } else {
    return J(v);
  }
}

// ---- decoding

const char* kindName(nlohmann::json::value_t t) {
  using V = nlohmann::json::value_t;
  switch (t) {
    case V::null:
      return "null";
    case V::object:
      return "object";
    case V::array:
      return "array";
    case V::string:
      return "string";
    case V::boolean:
      return "bool";
    case V::number_integer:
    case V::number_unsigned:
    case V::number_float:
      return "number";
    default:
      return "value";
  }
}

template <class J>
[[noreturn]] void wrongKind(const J& j, string_view want, const std::string& where) {
  throw JsonDecodeError("json: cannot decode " + std::string(kindName(j.type())) + " into " +
                        where + " (want " + std::string(want) + ")");
}

bool equalFold(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for a field: keys match regardless of case, and as when each matching key is
// assigned in turn, the last one wins.
template <class J>
const J* member(const J& obj, string_view name) {
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) found = &it.value();
  }
  return found;
}

template <class J, class T>
void decodeValue(const J& j, T& v, const std::string& where);

template <class J, class T>
void decodeRecord(const J& j, T& v, const std::string& where) {
  if (j.is_null()) return;
  if (!j.is_object()) wrongKind(j, "object", where);
  eachField(v, [&](string_view name, auto& field, Form form) {
    const J* m = member(j, name);
    if (m == nullptr || m->is_null()) return;
    std::string at = where + "." + std::string(name);
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      if (form == Form::kBase64) {
        if (!m->is_string()) wrongKind(*m, "Base64 string", at);
        auto bytes = base64Decode(m->template get_ref<const std::string&>());
        if (!bytes) throw JsonDecodeError("json: " + at + ": " + bytes.error().message());
        field = std::move(*bytes);
        return;
      }
    }
    decodeValue(*m, field, at);
  });
}

int64_t decodeInt(const auto& j, const std::string& where) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.template get<int64_t>();
  if (j.is_number_unsigned()) {
    uint64_t u = j.template get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      throw JsonDecodeError("json: number " + std::to_string(u) + " overflows " + where);
    }
    return static_cast<int64_t>(u);
  }
  wrongKind(j, "integer", where);
}

template <class J, class T>
void decodeValue(const J& j, T& v, const std::string& where) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return;
    if (!j.is_string()) wrongKind(j, "string", where);
    v = j.template get<std::string>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (j.is_null()) return;
    v = decodeInt(j, where);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    if (j.is_null()) return;
    v = std::chrono::nanoseconds(decodeInt(j, where));
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (j.is_null()) return;
    if (!j.is_string()) wrongKind(j, "RFC 3339 time", where);
    auto t = parseTime(j.template get_ref<const std::string&>());
    if (!t) throw JsonDecodeError("json: " + where + ": " + t.error().message());
    v = *t;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    typename T::value_type inner{};
    decodeValue(j, inner, where);
    v = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_array()) wrongKind(j, "array", where);
    T out;
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); i++) {
      typename T::value_type item{};
      decodeValue(j[i], item, where + "[" + std::to_string(i) + "]");
      out.push_back(std::move(item));
    }
    v = std::move(out);
  } else {
    static_assert(Record<T>);
    decodeRecord(j, v, where);
  }
}

template <class T>
constexpr const char* recordName() {
  if constexpr (std::is_same_v<T, Job>) return "Job";
  if constexpr (std::is_same_v<T, Check>) return "Check";
  if constexpr (std::is_same_v<T, Comment>) return "Comment";
  if constexpr (std::is_same_v<T, Conflict>) return "Conflict";
  if constexpr (std::is_same_v<T, Change>) return "Change";
  if constexpr (std::is_same_v<T, Repo>) return "Repo";
  if constexpr (std::is_same_v<T, Deploy>) return "Deploy";
  if constexpr (std::is_same_v<T, Service>) return "Service";
  if constexpr (std::is_same_v<T, BoxPingReq>) return "BoxPingReq";
  if constexpr (std::is_same_v<T, BoxState>) return "BoxState";
  if constexpr (std::is_same_v<T, BoxJobUpdateReq>) return "BoxJobUpdateReq";
  if constexpr (std::is_same_v<T, RetryReq>) return "RetryReq";
}

}  // namespace

#define KELVANE_CORE_JSON(T)                                                                    \
  void to_json(nlohmann::json& j, const T& v) { j = encodeValue<nlohmann::json>(v); }           \
  void to_json(nlohmann::ordered_json& j, const T& v) {                                         \
    j = encodeValue<nlohmann::ordered_json>(v);                                                 \
  }                                                                                             \
  void from_json(const nlohmann::json& j, T& v) { decodeValue(j, v, recordName<T>()); }         \
  void from_json(const nlohmann::ordered_json& j, T& v) { decodeValue(j, v, recordName<T>()); } \
  template std::string encodeJson<T>(const T&);                                                 \
  template Result<T> decodeJson<T>(std::string_view);

template <class T>
std::string encodeJson(const T& v) {
  return encodeValue<nlohmann::ordered_json>(v).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
}

template <class T>
Result<T> decodeJson(std::string_view text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(std::string("decoding ") + recordName<T>() + ": invalid JSON");
  T v{};
  try {
    decodeValue(j, v, recordName<T>());
  } catch (const JsonDecodeError& e) {
    return fail(e.what());
  }
  return v;
}

KELVANE_CORE_JSON(Job)
KELVANE_CORE_JSON(Check)
KELVANE_CORE_JSON(Comment)
KELVANE_CORE_JSON(Conflict)
KELVANE_CORE_JSON(Change)
KELVANE_CORE_JSON(Repo)
KELVANE_CORE_JSON(Deploy)
KELVANE_CORE_JSON(Service)
KELVANE_CORE_JSON(BoxPingReq)
KELVANE_CORE_JSON(BoxState)
KELVANE_CORE_JSON(BoxJobUpdateReq)
KELVANE_CORE_JSON(RetryReq)

}  // namespace kelvane::core
