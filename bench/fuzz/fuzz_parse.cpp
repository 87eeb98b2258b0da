// Any view text must parse or fail with an error, and a parsed view must render or fail with
// an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wev/template.h"

namespace {

using namespace kelvane::wev;

struct Item {
  std::string Name;
  int64_t N = 0;
};

const RecordType& wevRecord(const Item*) {
  static const RecordType t =
      RecordBuilder<Item>("fuzz.Item").field<&Item::Name>("Name").field<&Item::N>("N").build();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  Transforms tr{{"up", [](std::string_view s) { return std::string(s); }}};
  auto t = Parse(src, "fuzz.wev", tr);
  if (!t) return 0;
  static const std::vector<Item> items{{"a<b", 1}, {"c", -2}};
  static const Function fn{[](std::span<const Value> args, Arena& arena) -> kelvane::Result<Value> {
    std::string s;
    for (const auto& a : args) s += stringify(a);
    return Value::text(arena.keep(std::move(s)));
  }};
  Map m;
  m.set("s", "x\"<y>");
  m.set("n", 3);
  m.set("f", 2.5);
  m.set("b", true);
  m.set("items", list(items));
  m.set("item", value(items[0]));
  m.set("fn", Value(fn));
  m.set("m", Map{{"k", "v"}, {"href", "javascript:x"}});
  // Every partial is the view itself; a view that renders itself twice would double its work
  // at each level, so the harness stops after a fixed number of partials.
  int budget = 64;
  PartialFn partial = [&](std::string_view name, const Context& ctx,
                          std::string& out) -> kelvane::Status {
    if (--budget < 0) return kelvane::fail("partial budget spent");
    return t->RenderContextTo(out, ctx, &partial);
  };
  std::string out;
  Context ctx(&m);
  (void)t->RenderContextTo(out, ctx, &partial);
  return 0;
}
