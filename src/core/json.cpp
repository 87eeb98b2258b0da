/*
 * Gives the shared records their JSON text and reads it back. Each eachField overload is the
 * single list of one record's keys, used in both directions, so a field missing there is neither
 * written nor read. encodeJson and decodeJson pass whole records to the helpers in fields and add
 * the text handling and error reporting around them. The macro uses at the end instantiate both
 * for each record, so other files can link to them while the template bodies stay here.
 */
#include "core/json.h"

#include "core/json_fields.h"

namespace kelvane::core {

// The field tables of the shared records: calls f(name, field, form) for each field of a record, in
// declaration order. Rec may be const or not, so one list serves encoding and decoding.
template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, Job>
void eachField(Rec& r, F&& f) {
  // The key is a literal of its own, apart from the member's name: renaming the member leaves the
  // JSON as it was, while changing the literal breaks whoever reads or writes the old key.
  f("Repo", r.Repo, Form::kAlways);
  f("SHA", r.SHA, Form::kAlways);
  f("Dir", r.Dir, Form::kAlways);
  f("Name", r.Name, Form::kAlways);
}

// The requires clause selects the overload by record type; without it these templates would all
// have the same signature and clash. Removing const first lets one overload take both the const
// record being encoded and the mutable one being decoded.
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

// f receives the members themselves, not copies: decoding can write straight into r, and a const r
// keeps encoding from changing them.
template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, Comment>
void eachField(Rec& r, F&& f) {
  f("ID", r.ID, Form::kAlways);
  f("Author", r.Author, Form::kAlways);
  f("AuthorIsService", r.AuthorIsService, Form::kOmitEmpty);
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

// The order of the calls is the order of the keys in the text, because encodeJson builds an
// ordered object. Moving a line changes the output but not its meaning as JSON.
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
  f("AuthorIsService", r.AuthorIsService, Form::kOmitEmpty);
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
  f("DeployerIsService", r.DeployerIsService, Form::kOmitEmpty);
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
  // The one field in these tables with this form. Output may hold arbitrary bytes, and as a plain
  // string those that are not UTF-8 would be replaced by encodeJson's dump.
  f("Output", r.Output, Form::kBase64);
  f("Elapsed", r.Elapsed, Form::kAlways);
}

template <class Rec, class F>
requires std::is_same_v<std::remove_const_t<Rec>, RetryReq>
void eachField(Rec& r, F&& f) { f("ResultID", r.ResultID, Form::kAlways); }

// Only defined here and used at the end of the file, since an explicit instantiation needs the
// template bodies before it. A new record needs an eachField overload, a line in recordName and a
// use of this macro.
#define KELVANE_CORE_JSON(T)                    \
  KELVANE_JSON_RECORD(T)                        \
  template std::string encodeJson<T>(const T&); \
  template Result<T> decodeJson<T>(std::string_view);

template <class T>
std::string encodeJson(const T& v) {
  // ordered_json keeps keys in insertion order, where the default json type sorts them. The -1
  // puts everything on one line without spaces, as in
  // {"Repo":"web","SHA":"0a1b","Dir":"/","Name":"test"}, and false leaves non-ASCII characters as
  // UTF-8. The replace handler writes U+FFFD for invalid bytes; the default one would throw.
  return fields::encodeValue<nlohmann::ordered_json>(v).dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The name serves error messages only, such as "decoding Job: invalid JSON". A type without a line
// here would run off the end with no value returned.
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

template <class T>
Result<T> decodeJson(std::string_view text) {
  // With false as the last argument a syntax error yields a discarded value instead of an
  // exception, so it is tested for before anything reads j.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(std::string("decoding ") + recordName<T>() + ": invalid JSON");
  // Value-initialised, so a member that decoding does not set holds its default rather than
  // garbage.
  T v{};
  try {
    fields::decodeValue(j, v, recordName<T>());
  } catch (const JsonDecodeError& e) {
    return fail(e.what());
  }
  return v;
}

// Without its line a record's encodeJson and decodeJson would have no definition for other files
// to link to.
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
