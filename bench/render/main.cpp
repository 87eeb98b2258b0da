// How fast the view engine renders a change page: 50 highlighted file diffs, 30 comments and
// 20 checks, through a layout and three partials with loops, conditionals and escaping. The
// same page is rendered in the same run from the same data by Jinja2 (Debian's python3-jinja2)
// and Pug (npm), each with an equivalent template (bench/render/jinja, bench/render/pug).
// Timed by CPU time, so that a busy machine skews no engine. Prints renders per second for each,
// the page sizes (which should agree within 1%), the time to parse the views, and last "vs_jinja2=X
// vs_pug=Y": how many times faster ours is.
//   bench_render [--seconds S]
#include <fmt/core.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../common/flags.h"
#include "base/flags.h"
#include "base/subprocess.h"
#include "syntax/highlight.h"
#include "wev/template.h"

namespace kelvane {
namespace {

using Secs = std::chrono::duration<double>;

// Process CPU time: the machine may be shared, and every engine is timed by the CPU it used.
struct Clock {
  using time_point = std::chrono::duration<double>;
  // Joins seconds and nanoseconds into one double: 2 s and 500000000 ns give 2.5. The clock counts
  // the CPU of all threads in this process and stands still while it sleeps or waits, so only
  // differences between two calls mean anything.
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return time_point(ts.tv_sec + ts.tv_nsec / 1e9);
  }
};

// Both parts are ready-made text, so no engine spends time on formatting dates. The cell sits
// inside CheckRow and CommentRow, which gives templates a nested record to reach into.
struct TimeCell {
  std::string ISO, Ago;
};
struct CheckRow {
  std::string Name, URL, Kind, State, Elapsed;
  TimeCell When;
};
struct CommentRow {
  std::string Author, Relation, Body;
  bool Edited = false;
  TimeCell When;
};
// Patch is a SafeString, unlike the plain strings beside it, because it holds the HTML made by
// syntax::Diff, which must not be escaped again.
struct FileRow {
  std::string Name, AddClass, DelClass;
  int64_t Adds = 0, Dels = 0;
  wev::SafeString Patch;
};

// The pointer argument carries no data; its type alone selects the overload. The description is
// built on the first call and then shared. A field added to a row has to be registered here for
// our templates and in toJSON() for the other engines.
const wev::RecordType& wevRecord(const TimeCell*) {
  static const auto t = wev::RecordBuilder<TimeCell>("bench.TimeCell")
                            .field<&TimeCell::ISO>("ISO")
                            .field<&TimeCell::Ago>("Ago")
                            .build();
  return t;
}
// When is itself a record, described by the TimeCell overload above.
const wev::RecordType& wevRecord(const CheckRow*) {
  static const auto t = wev::RecordBuilder<CheckRow>("bench.CheckRow")
                            .field<&CheckRow::Name>("Name")
                            .field<&CheckRow::URL>("URL")
                            .field<&CheckRow::Kind>("Kind")
                            .field<&CheckRow::State>("State")
                            .field<&CheckRow::Elapsed>("Elapsed")
                            .field<&CheckRow::When>("When")
                            .build();
  return t;
}
const wev::RecordType& wevRecord(const CommentRow*) {
  static const auto t = wev::RecordBuilder<CommentRow>("bench.CommentRow")
                            .field<&CommentRow::Author>("Author")
                            .field<&CommentRow::Relation>("Relation")
                            .field<&CommentRow::Body>("Body")
                            .field<&CommentRow::Edited>("Edited")
                            .field<&CommentRow::When>("When")
                            .build();
  return t;
}
const wev::RecordType& wevRecord(const FileRow*) {
  static const auto t = wev::RecordBuilder<FileRow>("bench.FileRow")
                            .field<&FileRow::Name>("Name")
                            .field<&FileRow::AddClass>("AddClass")
                            .field<&FileRow::DelClass>("DelClass")
                            .field<&FileRow::Adds>("Adds")
                            .field<&FileRow::Dels>("Dels")
                            .field<&FileRow::Patch>("Patch")
                            .build();
  return t;
}

// A patch of about 40 lines of code in the language of ext.
std::string makePatch(std::string_view ext, int seed) {
  std::string body;
  for (int i = 0; i < 40; i++) {
    // Deletion is tested first and wins where both rules match, as at i = 31. Over 40 lines this
    // gives 6 deletions, 7 additions and 27 context lines; the Dels of 6 in makePage() agrees with
    // the deletions.
    char mark = i % 7 == 3 ? '-' : (i % 5 == 1 ? '+' : ' ');
    std::string code;
    // Each language's line mixes strings, numbers and often comments, so the highlighter has
    // several kinds of token to mark up. Doubled braces are fmt's way to write a literal one, and
    // seed makes files of the same language differ.
    if (ext == "c") {
      code = fmt::format("  if (count_{} > 0x{:x}) return helper(\"a<b & {}\", {}); /* note */", i,
                         seed + i, i, i * 3);
    } else if (ext == "js") {
      code = fmt::format("  const v{} = await fetch(`/api/${{id}}/{}`).then(r => r.json()); // {}",
                         i, seed, i);
    } else if (ext == "go") {
      code = fmt::format("\tif err := run(ctx, \"step {}\", {}); err != nil {{ return nil }}", i,
                         seed + i);
    } else if (ext == "rb") {
      code = fmt::format("    @items << Item.new(name: 'x{}', size: {}) unless done? # {}", i, i,
                         seed);
    } else {
      code = fmt::format("  SELECT id, name FROM t{} WHERE x = {} AND y = 'a''b'; -- {}", i,
                         seed + i, i);
    }
    body += mark;
    body += code;
    body += '\n';
  }
  return "@@ -1,36 +1,38 @@ func\n" + body;
}

// The single source of the page's data. run() turns it into locals for our engine and toJSON()
// into a file for the other two, so a change here reaches all three alike.
struct Page {
  std::vector<CheckRow> checks;
  std::vector<CommentRow> comments;
  std::vector<FileRow> files;
  std::map<std::string, std::string> text;  // the other locals
};

// Uses no clock and no random numbers, so each run renders the same content and page sizes can be
// compared between runs.
Page makePage() {
  Page p;
  static const char* kinds[] = {"ok", "fail", "pending"};
  for (int i = 0; i < 20; i++) {
    // The index decides each case. Check 4 is "fail" with "4m28s"; check 5 is "pending", whose
    // Elapsed is left empty, so the rows carry both filled and empty values.
    p.checks.push_back(CheckRow{
        fmt::format("/svc{}:test-{}", i % 4, i), fmt::format("/check/WEB-1F/0123abcd/{}", i),
        kinds[i % 3], kinds[i % 3], i % 3 == 2 ? "" : fmt::format("{}m{}s", i, i * 7),
        TimeCell{fmt::format("2026-12-15T10:{:02}:00.000Z", i), fmt::format("{}m ago", i + 1)}});
  }
  for (int i = 0; i < 30; i++) {
    // Names and bodies contain angle brackets, ampersands and quotes, so each engine has to escape
    // them. Ten of the 30 comments are by the author (i % 3 == 0) and eight are edited (i % 4 ==
    // 0), which exercises both sides of a condition.
    p.comments.push_back(CommentRow{
        fmt::format("Person {} <p{}@example.test>", i, i), i % 3 == 0 ? "author" : "",
        fmt::format("Looks right, but <b>check</b> the & case in \"parse\" and 'render' ({}).\n"
                    "Second line with a <script>alert({})</script> to escape.\n"
                    "Third line: if (a < b && c > d) {{ return; }}",
                    i, i),
        i % 4 == 0,
        TimeCell{fmt::format("2026-12-15T09:{:02}:00.000Z", i), fmt::format("{}h ago", i + 1)}});
  }
  static const char* exts[] = {"c", "js", "go", "rb", "sql"};
  for (int i = 0; i < 50; i++) {
    // Five extensions over 50 files give ten files of each language. Six files show zero additions
    // (multiples of 9) and five show zero deletions (multiples of 11); only file 0 has both.
    std::string ext = exts[i % 5];
    std::string name = fmt::format("src/module{}/file_{}.{}", i % 7, i, ext);
    // The highlighting happens here, before any clock is read, so the render figures include only
    // copying its finished HTML into the page.
    p.files.push_back(FileRow{name, i % 9 == 0 ? "adds zero" : "adds",
                              i % 11 == 0 ? "dels zero" : "dels", i % 9 == 0 ? 0 : 8 + i,
                              i % 11 == 0 ? 0 : 6,
                              wev::SafeString{syntax::Diff(name, makePatch(ext, i))}});
  }
  p.text = {{"changeid", "WEB-1F"},
            {"checkoutcmd", "kelvane checkout WEB-1F"},
            {"changeurl", "/c/WEB-1F"},
            {"stale", "0"},
            {"statusdiv", "status status-open"},
            {"status", "open"},
            {"changetitle", "parse: accept <br> & \"quoted\" names in 'views'"},
            {"changebody", "A longer description.\nWith <tags> & entities.\nAnd three lines."},
            {"diffetag", "\"0123456789abcdef\""},
            {"css_url", "/static/a-12345678.css"},
            {"js_url", "/static/a-9abcdef0.js"},
            {"icon_url", "/static/a-0fedcba9.png"}};
  return p;
}

// Markup that must reach the page as it stands: our engine receives it through safeHTML, the
// others as the plain string wake_script.
const char* kWake = "<script>new EventSource(\"/wake\");</script>";

// Gives the other engines the data that run() sets as locals. Row keys are in lower case here
// ("addclass" for AddClass), so their templates use other names than ours for the same fields.
nlohmann::json toJSON(const Page& p) {
  nlohmann::json j;
  auto cell = [](const TimeCell& t) { return nlohmann::json{{"iso", t.ISO}, {"ago", t.Ago}}; };
  for (const auto& c : p.checks) {
    // The first push_back turns the missing key into an array. Each inner list of name and value
    // pairs becomes an object, and cell() nests the time as another.
    j["checks"].push_back({{"name", c.Name},
                           {"url", c.URL},
                           {"kind", c.Kind},
                           {"state", c.State},
                           {"elapsed", c.Elapsed},
                           {"when", cell(c.When)}});
  }
  for (const auto& c : p.comments) {
    j["comments"].push_back({{"author", c.Author},
                             {"relation", c.Relation},
                             {"body", c.Body},
                             {"edited", c.Edited},
                             {"when", cell(c.When)}});
  }
  for (const auto& f : p.files) {
    j["files"].push_back({{"name", f.Name},
                          {"addclass", f.AddClass},
                          {"delclass", f.DelClass},
                          {"adds", f.Adds},
                          {"dels", f.Dels},
                          {"patch", f.Patch.text}});
  }
  // These keys land at the top level beside "checks" and "files", so a text entry with such a name
  // would replace the rows.
  for (const auto& [k, v] : p.text) j[k] = v;
  j["anychecks"] = !p.checks.empty();
  j["anycomments"] = !p.comments.empty();
  j["anyfiles"] = !p.files.empty();
  j["wake_script"] = kWake;
  return j;
}

// Holds the parsed views by name and resolves partials among them. render() starts a view, and
// whenever that view includes another, the template calls partial, which finds it in the same map
// and passes itself on, so partials can nest. The map's transparent comparison lets a string_view
// be looked up without building a string.
struct Engine {
  std::map<std::string, wev::Template, std::less<>> views;
  wev::PartialFn partial;
  // The closure captures this and hands out the address of partial, so an Engine must not be
  // copied or moved once built.
  Engine() {
    partial = [this](std::string_view name, const wev::Context& ctx, std::string& out) -> Status {
      auto it = views.find(name);
      if (it == views.end()) return fail(fmt::format("no view {}", name));
      return it->second.RenderContextTo(out, ctx, &partial);
    };
  }
  // hint only reserves memory: a wrong one costs time and does not change the output. An unknown
  // view or a failing partial comes back as an error.
  Result<std::string> render(std::string_view name, const wev::Map& locals, size_t hint) {
    std::string out;
    out.reserve(hint);
    wev::Context ctx(&locals);
    auto it = views.find(name);
    if (it == views.end()) return fail(fmt::format("no view {}", name));
    if (auto st = it->second.RenderContextTo(out, ctx, &partial); !st) return fail(st.error());
    return out;
  }
};

// Reads in binary mode, so the bytes arrive unchanged. A file that cannot be opened yields an
// empty string, not an error.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Figure {
  double rate = 0;
  size_t bytes = 0;
};

// The program must start its output with the two figures in this exact form;
// "renders_per_sec=812.5 bytes=40960" fills both. Anything less than two converted values is an
// error, as is a failed process.
Result<Figure> runOther(const std::vector<std::string>& argv) {
  auto r = runProcess(Context::background(), Command{.argv = argv});
  if (!r.ok()) return fail(fmt::format("{}: {}: {}", argv[0], r.status.error().message(), r.err));
  Figure f;
  if (std::sscanf(r.out.c_str(), "renders_per_sec=%lf bytes=%zu", &f.rate, &f.bytes) != 2)
    return fail(fmt::format("{}: unexpected output {}", argv[0], r.out));
  return f;
}

int run(int argc, char** argv) {
  double seconds = 3;
  FlagSet fs("bench_render");
  fs.floatVar(&seconds, "seconds", "how long each engine renders");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) {
    fmt::print(stderr, "{}\n", st.error().message());
    return 2;
  }
  // The path is fixed at build time, so the benchmark finds its templates from any working
  // directory.
  const std::filesystem::path dir = std::filesystem::path(KELVANE_SOURCE_DIR) / "bench";
  Page page = makePage();

  Engine e;
  std::vector<std::pair<std::string, std::string>> sources;
  // Each entry of the directory becomes a view named after its file stem, so render("change")
  // needs a file with that stem. Reading happens before the parse clock starts, which keeps disk
  // work out of parseMs.
  for (const auto& f : std::filesystem::directory_iterator(dir / "render/views")) {
    sources.emplace_back(f.path().stem().string(), readFile(f.path()));
  }
  auto p0 = Clock::now();
  for (const auto& [name, src] : sources) {
    auto t = wev::Parse(src, name + ".wev");
    if (!t) {
      fmt::print(stderr, "{}\n", t.error().message());
      return 1;
    }
    e.views.emplace(name, std::move(*t));
  }
  double parseMs = Secs(Clock::now() - p0).count() * 1000;

  wev::Map locals;
  for (const auto& [k, v] : page.text) locals.set(k, wev::Value(v));
  locals.set("checks", wev::list(page.checks));
  locals.set("comments", wev::list(page.comments));
  locals.set("files", wev::list(page.files));
  locals.set("anychecks", !page.checks.empty());
  locals.set("anycomments", !page.comments.empty());
  locals.set("anyfiles", !page.files.empty());
  locals.set("wake_script", wev::Value::safeHTML(kWake));
  size_t bodyHint = 0, pageHint = 0;
  // Renders in two steps: the change view first, then the page view around it. The finished body
  // goes in as safe HTML, or its markup would be escaped a second time.
  auto renderOurs = [&]() -> Result<std::string> {
    // Reserves the last body's size plus an eighth: after 80000 bytes the next call reserves
    // 90000. The first call has no size to go by and starts from 0.
    auto body = e.render("change", locals, bodyHint + bodyHint / 8);
    if (!body) return body;
    bodyHint = body->size();
    wev::Map pl;
    pl.set("title", wev::Value(page.text["changeid"]));
    pl.set("body", wev::Value::safeHTML(*body));
    // find() is dereferenced without a test, so all three keys must be in page.text; makePage()
    // sets them.
    for (const char* k : {"css_url", "js_url", "icon_url"}) pl.set(k, *locals.find(k));
    auto html = e.render("page", pl, body->size() + pageHint);
    // Keeps only what the layout adds around the body, so the next reservation is that body's real
    // size plus this.
    if (html) pageHint = html->size() - body->size();
    return html;
  };
  // One render outside the timing reports template errors early, fills the two size hints, and
  // supplies the page whose size and HTML are shown for comparison.
  auto first = renderOurs();
  if (!first) {
    fmt::print(stderr, "{}\n", first.error().message());
    return 1;
  }
  int64_t n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  size_t sink = 0;
  // The limit is in CPU seconds, so on a busy machine the loop can take longer by the wall clock.
  // The time is read after each render, so the last one counts in full.
  while (elapsed < seconds) {
    auto html = renderOurs();
    sink += html->size();
    n++;
    elapsed = Secs(Clock::now() - start).count();
  }
  Figure ours{n / elapsed, first->size()};

  std::string dataPath =
      (std::filesystem::temp_directory_path() / "kelvane-bench-render.json").string();
  {
    // The stream's own block closes and flushes the file before the other engines are started to
    // read it.
    std::ofstream out(dataPath);
    out << toJSON(page).dump();
  }
  {
    std::ofstream out(dataPath + ".wev.html");
    out << *first;
  }
  std::string secs = fmt::format("{}", seconds);
  // The engines run one after the other, with the same data file and the same number of seconds as
  // ours, so they do not compete for the CPU.
  auto jinja = runOther({"/usr/bin/python3", (dir / "render/jinja_render.py").string(),
                         (dir / "render/jinja").string(), dataPath, secs});
  auto pug = runOther({"node", (dir / "render/pug_render.js").string(),
                       (dir / "render/pug").string(), dataPath, secs});
  if (!jinja || !pug) {
    fmt::print(stderr, "{}\n", !jinja ? jinja.error().message() : pug.error().message());
    return 1;
  }
  fmt::print("views: {} parsed in {:.3f} ms\n", sources.size(), parseMs);
  fmt::print("ours:   {:10.1f} renders/s  {} bytes\n", ours.rate, ours.bytes);
  fmt::print("jinja2: {:10.1f} renders/s  {} bytes\n", jinja->rate, jinja->bytes);
  fmt::print("pug:    {:10.1f} renders/s  {} bytes\n", pug->rate, pug->bytes);
  // The difference as a share of our size, in either direction: 99500 bytes against our 100000
  // gives 0.005, printed as 0.50%.
  auto off = [&](size_t b) {
    return std::abs(double(b) - double(ours.bytes)) / double(ours.bytes);
  };
  // The size goal is only reported; a larger difference does not change the exit status.
  fmt::print("page sizes differ by at most {:.2f}% (goal: within 1%; pages in {}.*.html)\n",
             100 * std::max(off(jinja->bytes), off(pug->bytes)), dataPath);
  // Above 1 means ours is faster: 3000 renders per second against 1000 prints 3.0.
  fmt::print("vs_jinja2={:.1f} vs_pug={:.1f}\n", ours.rate / jinja->rate, ours.rate / pug->rate);
  // Using the summed sizes in the exit status gives each timed render a visible effect.
  return sink == 0 ? 1 : 0;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
