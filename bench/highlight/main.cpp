// How fast the diff highlighter is: the diff of a 10,000-line C file and of a 10,000-line
// JavaScript file, highlighted by ours and, in the same run on the same code, by Pygments
// (Debian's python3-pygments, HTML formatter) and highlight.js (npm). Speeds are MB/s of the
// new file's code (ours reads the whole patch, a little more), timed by CPU time. Also prints how
// much the peak memory grew while highlighting, against the size of the output. Last line:
// "vs_pygments=X vs_hljs=Y", how many times faster ours is (the smaller of the two languages).
//   bench_highlight [--seconds S] [--lines N]
#include <fmt/core.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../common/flags.h"
#include "base/flags.h"
#include "base/subprocess.h"
#include "syntax/highlight.h"

namespace kelvane {
namespace {

using Secs = std::chrono::duration<double>;

// Process CPU time: the machine may be shared, and every engine is timed by the CPU it used.
struct Clock {
  using time_point = std::chrono::duration<double>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return time_point(ts.tv_sec + ts.tv_nsec / 1e9);
  }
};

std::string cLine(int i) {
  switch (i % 12) {
    case 0:
      return fmt::format("/* block {} opens here", i);
    case 1:
      return fmt::format("   and closes here */ static int counter_{} = 0x{:x};", i, i * 31);
    case 2:
      return fmt::format("#include <module_{}.h>", i % 40);
    case 3:
      return fmt::format("int handle_{}(struct request *req, const char *name) {{", i);
    case 4:
      return fmt::format("  if (req->size > {} && strcmp(name, \"item-{}\") == 0) {{", i * 7, i);
    case 5:
      return fmt::format("    return process(req, 'x', {}.5e-3, \"a \\\"quoted\\\" <b>&</b>\");",
                         i);
    case 6:
      return "  } // done with the fast path";
    case 7:
      return fmt::format("  for (unsigned long k = 0; k < {}UL; k++) total += table[k] * 2;", i);
    case 8:
      return "#define MAX(a, b) ((a) > (b) ? (a) : (b))";
    case 9:
      return fmt::format("  switch (req->kind) {{ case {}: break; default: return -1; }}", i % 9);
    case 10:
      return "  return sizeof(struct request) + (size_t)counter;";
    default:
      return "}";
  }
}

std::string jsLine(int i) {
  switch (i % 12) {
    case 0:
      return fmt::format("/* block {} opens here", i);
    case 1:
      return fmt::format("   and closes here */ const limit{} = 0x{:x};", i, i * 31);
    case 2:
      return fmt::format("import {{ helper{} }} from './module{}.js';", i, i % 40);
    case 3:
      return fmt::format("async function handle{}(req, name) {{", i);
    case 4:
      return fmt::format("  if (req.size > {} && /^item-[0-9]+$/i.test(name)) {{", i * 7);
    case 5:
      return fmt::format("    return fetch(`/api/${{req.id}}/{}`, {{ method: 'POST' }});", i);
    case 6:
      return "  } // done with the fast path";
    case 7:
      return fmt::format("  for (let k = 0; k < {}; k++) total += table[k] / 2 / k;", i);
    case 8:
      return "  const text = \"a \\\"quoted\\\" <b>&</b>\" + String(limit);";
    case 9:
      return "  document.querySelector('#x').textContent = JSON.stringify({ a: 1 });";
    case 10:
      return "  console.log(new Date(), Math.max(1, 2), null ?? undefined);";
    default:
      return "}";
  }
}

struct Sample {
  std::string lang;      // the name Pygments and highlight.js use
  std::string filename;  // the name ours chooses its scanner by
  std::string code;      // the new file
  std::string patch;     // its diff against an older version
};

Sample makeSample(std::string lang, std::string filename, std::string (*line)(int), int lines) {
  Sample s{std::move(lang), std::move(filename), {}, {}};
  for (int i = 0; i < lines; i++) {
    if (i % 40 == 0) s.patch += fmt::format("@@ -{},40 +{},40 @@\n", i + 1, i + 1);
    std::string l = line(i);
    s.code += l + "\n";
    if (i % 10 == 3) {
      s.patch += "-" + line(i + 1) + "\n";
      s.patch += "+" + l + "\n";
    } else {
      s.patch += " " + l + "\n";
    }
  }
  return s;
}

long maxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int run(int argc, char** argv) {
  double seconds = 3;
  int lines = 10000;
  FlagSet fs("bench_highlight");
  fs.floatVar(&seconds, "seconds", "how long each highlighter runs per file");
  fs.intVar(&lines, "lines", "lines per file");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) {
    fmt::print(stderr, "{}\n", st.error().message());
    return 2;
  }
  std::vector<Sample> samples{makeSample("c", "big.c", cLine, lines),
                              makeSample("javascript", "big.js", jsLine, lines)};
  auto tmp = std::filesystem::temp_directory_path();
  std::vector<std::string> fileArgs;
  for (const auto& s : samples) {
    auto path = tmp / ("kelvane-bench-highlight." + s.filename);
    std::ofstream(path) << s.code;
    fileArgs.push_back(s.lang + "=" + path.string());
  }

  std::map<std::string, double> ours;
  for (const auto& s : samples) {
    long before = maxRSSKiB();
    std::string first = syntax::Diff(s.filename, s.patch);
    long grew = maxRSSKiB() - before;
    fmt::print(
        "{}: {} lines, code {} bytes, patch {} bytes, html {} bytes; peak memory grew {} KiB\n",
        s.lang, lines, s.code.size(), s.patch.size(), first.size(), grew);
    int64_t n = 0;
    size_t sink = 0;
    auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
      sink += syntax::Diff(s.filename, s.patch).size();
      n++;
      elapsed = Secs(Clock::now() - start).count();
    }
    if (sink == 0) return 1;
    ours[s.lang] = static_cast<double>(n) * s.code.size() / elapsed / 1e6;
  }

  auto other = [&](std::vector<std::string> argv) -> Result<std::map<std::string, double>> {
    argv.push_back(fmt::format("{}", seconds));
    argv.insert(argv.end(), fileArgs.begin(), fileArgs.end());
    auto r = runProcess(Context::background(), Command{.argv = argv});
    if (!r.ok()) return fail(fmt::format("{}: {}: {}", argv[0], r.status.error().message(), r.err));
    std::map<std::string, double> m;
    std::istringstream in(r.out);
    std::string lang;
    double rate;
    std::string line;
    while (std::getline(in, line)) {
      char name[64];
      if (std::sscanf(line.c_str(), "%63s mb_per_sec=%lf", name, &rate) == 2) m[name] = rate;
    }
    if (m.size() != samples.size())
      return fail(fmt::format("{}: unexpected output {}", argv[0], r.out));
    return m;
  };
  const std::filesystem::path dir = std::filesystem::path(KELVANE_SOURCE_DIR) / "bench/highlight";
  auto pyg = other({"/usr/bin/python3", (dir / "pygments_bench.py").string()});
  auto hljs = other({"node", (dir / "hljs_bench.js").string()});
  if (!pyg || !hljs) {
    fmt::print(stderr, "{}\n", !pyg ? pyg.error().message() : hljs.error().message());
    return 1;
  }
  double vsPyg = 1e18, vsHljs = 1e18;
  for (const auto& s : samples) {
    fmt::print("{:>10}: ours {:8.2f} MB/s  pygments {:7.2f} MB/s  highlight.js {:7.2f} MB/s\n",
               s.lang, ours[s.lang], (*pyg)[s.lang], (*hljs)[s.lang]);
    vsPyg = std::min(vsPyg, ours[s.lang] / (*pyg)[s.lang]);
    vsHljs = std::min(vsHljs, ours[s.lang] / (*hljs)[s.lang]);
  }
  fmt::print("vs_pygments={:.1f} vs_hljs={:.1f}\n", vsPyg, vsHljs);
  return 0;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
