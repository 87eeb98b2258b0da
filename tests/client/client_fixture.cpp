#include "client_fixture.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/subprocess.h"
#include "base/text.h"
#include "core/changeid.h"

// execve takes a complete environment instead of adding to the inherited one, so onTerminal has to
// walk this list itself.
extern char** environ;

namespace kelvane::client::testing {

namespace fs = std::filesystem;

namespace {

// Names a developer's shell might have set that would change what the program does.
const std::vector<std::string> kUnset = {
    "KELVANE_URL",      "KELVANE_TOKEN", "EDITOR",        "VISUAL",
    "BROWSER",          "GIT_DIR",       "GIT_WORK_TREE", "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_COUNT", "GIT_ASKPASS",   "SSH_ASKPASS",   "GIT_TERMINAL_PROMPT",
    "KELVANE_SEED_WAIT"};

}  // namespace

// The seed has to be a lowercase hex digit for the result to look like a hash; 'a' gives forty
// a's, which tables shorten to aaaaaaa.
std::string fakeSHA(char seed) { return std::string(40, seed); }

// env_ has to be filled before the first git call, because HOME in it decides which file --global
// writes.
ClientFixture::ClientFixture() {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/kelvane-client-test-XXXXXX";
  home_ = fs::canonical(::mkdtemp(tmpl)).string();
  fs::create_directories(home_ + "/tmp");
  env_ = {"HOME=" + home_, "GIT_CONFIG_NOSYSTEM=1", "TMPDIR=" + home_ + "/tmp",
          "XDG_CONFIG_HOME=" + home_ + "/.config", "LANG=C"};
  git(home_, {"config", "--global", "user.name", "Ann"});
  git(home_, {"config", "--global", "user.email", "ann@example.com"});
  // The bare repository's HEAD follows this setting too, so a clone checks out the main branch
  // that farmerRepo pushes.
  git(home_, {"config", "--global", "init.defaultBranch", "main"});
}

ClientFixture::~ClientFixture() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the whole test program.
  fs::remove_all(home_, ec);
}

Ran ClientFixture::kelvane(const std::vector<std::string>& args, const std::string& dir,
                           const std::string& stdinData, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {KELVANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, dir, stdinData, extra);
}

Ran ClientFixture::run(const std::vector<std::string>& argv, const std::string& dir,
                       const std::string& stdinData, const std::vector<std::string>& extra) {
  const char* path = ::getenv("PATH");
  Command cmd{.argv = argv, .dir = dir.empty() ? home_ : dir, .env = env_};
  // The tested binary's directory goes first, so a script that calls kelvane by name gets that one
  // even where another is installed.
  cmd.env.push_back("PATH=" + fs::path(KELVANE_BIN).parent_path().string() + ":" +
                    (path != nullptr ? path : "/usr/bin:/bin"));
  cmd.env.insert(cmd.env.end(), extra.begin(), extra.end());
  cmd.stdinData = stdinData;
  cmd.unsetEnv = kUnset;
  ProcessResult r = runProcess(Context::background(), cmd);
  return {r.exitCode, r.out, r.err};
}

// Plays the script on a new pseudo-terminal, then drains it. The text read is kept whole, so a
// waitFor also matches something shown before the previous input was sent. out mixes both output
// streams and err stays empty.
Ran ClientFixture::onTerminal(const std::vector<std::string>& args,
                              const std::vector<Typed>& script, const std::string& dir,
                              const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {KELVANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** p = environ; *p != nullptr; ++p) {
    std::string e(*p);
    std::string key = e.substr(0, e.find('='));
    // kUnset applies to inherited entries only, so extra can still set KELVANE_URL. A name that
    // env_ or extra sets is dropped here to avoid giving it twice; the "=" keeps HOME from
    // matching HOMEPAGE=x.
    bool drop = std::find(kUnset.begin(), kUnset.end(), key) != kUnset.end();
    for (const auto& mine : env_) drop = drop || mine.starts_with(key + "=");
    for (const auto& mine : extra) drop = drop || mine.starts_with(key + "=");
    if (!drop) env.push_back(e);
  }
  env.insert(env.end(), env_.begin(), env_.end());
  env.insert(env.end(), extra.begin(), extra.end());
  // These arrays borrow the buffers of argv and env, which must not change from here on. All is
  // prepared before the fork, so the child only has to change directory and exec.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string where = dir.empty() ? home_ : dir;

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // _exit skips the exit handlers and buffered output copied from the test process. 126 means
    // the directory could not be entered, 127 that the program could not be started.
    if (::chdir(where.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  Ran ran;
  if (pid < 0) return ran;
  std::string shown;
  // One deadline covers the whole run, script and draining together, not each prompt.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads what the terminal shows until want has appeared (or the program ended).
  auto readUntil = [&](const std::string& want) {
    while (want.empty() || shown.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;  // EIO: the program closed the terminal
      shown.append(buf, static_cast<size_t>(n));
      if (want.empty()) return true;
    }
    return true;
  };
  for (const Typed& t : script) {
    if (!t.waitFor.empty() && !readUntil(t.waitFor)) {
      ADD_FAILURE() << "never saw " << quote(t.waitFor) << " on the terminal: " << quote(shown);
      break;
    }
    std::string_view in = t.input;
    // A write may take only part of the input, so the rest goes out in further rounds.
    while (!in.empty()) {
      ssize_t n = ::write(master, in.data(), in.size());
      if (n <= 0) break;
      in.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Waits for text no program is expected to show, and so reads until the terminal closes or time
  // runs out. Without it a child blocked on a full terminal buffer could not exit.
  while (readUntil("\x01never\x01")) {
  }
  int ws = 0;
  // waitpid has no time limit, so a program that may still be running is killed first. It then
  // reports -1, as it did not exit by itself.
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  ::waitpid(pid, &ws, 0);
  ::close(master);
  ran.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  ran.out = shown;
  return ran;
}

// args needs at least the subcommand, which is args[1] once "git" is in front. A failure is
// recorded but does not stop the test, so callers still get whatever was printed.
std::string ClientFixture::git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  ProcessResult r = runProcess(Context::background(),
                               {.argv = args, .dir = dir, .env = env_, .unsetEnv = kUnset});
  EXPECT_TRUE(r.ok()) << "git " << args[1] << ": " << r.err;
  return std::string(trimSpace(r.out));
}

int ClientFixture::gitStatus(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  ProcessResult r = runProcess(Context::background(),
                               {.argv = args, .dir = dir, .env = env_, .unsetEnv = kUnset});
  return r.exitCode;
}

// The text must differ from what is committed, because git commit fails when nothing changed.
std::string ClientFixture::commit(const std::string& dir, const std::string& file,
                                  const std::string& text) {
  writeFile(dir + "/" + file, text);
  git(dir, {"add", "--", file});
  git(dir, {"commit", "-q", "-m", "change " + file});
  return git(dir, {"rev-parse", "HEAD"});
}

// Use each slug once per test: a second call would find README unchanged in the seed, and its
// commit would fail.
std::string ClientFixture::farmerRepo(const std::string& slug, const std::string& cloneName) {
  std::string bare = home_ + "/farmer/" + slug + ".git";
  fs::create_directories(bare);
  git(bare, {"init", "-q", "--bare"});
  std::string seed = home_ + "/seed-" + slug;
  fs::create_directories(seed);
  git(seed, {"init", "-q"});
  commit(seed, "README", "hello\n");
  git(seed, {"push", "-q", bare, "HEAD:refs/heads/main"});
  const std::string url = farmer_.url() + "/git/" + slug + ".git";
  // Must come before the clone. Git then reads <home>/farmer/app.git whenever it is asked for the
  // farmer's /git/app.git, while origin keeps the farmer's URL.
  git(home_, {"config", "--global", "url." + bare + ".insteadOf", url});
  std::string clone = home_ + "/" + (cloneName.empty() ? slug : cloneName);
  git(home_, {"clone", "-q", url, clone});
  std::lock_guard lock(farmer_.mu());
  farmer_.repos.push_back(
      {.Slug = slug, .Owner = "acme", .Name = slug, .DefaultBranch = "main", .State = "ready"});
  farmer_.bareRepos[slug] = bare;
  return clone;
}

void ClientFixture::storeToken(const std::string& token) {
  git(home_, {"config", "--global", "credential.helper", "store --file=" + home_ + "/.creds"});
  // The token goes into a URL unescaped, so it must not contain characters such as @, / or %.
  writeFile(home_ + "/.creds", "http://kelvane:" + token + "@" + farmer_.host() + "\n");
}

// The order of the defaults matters: the ID is made from Repo, and Branch copies the ID. Num 7
// alone gives repo app, with ID and branch APP-7.
void ClientFixture::addChange(core::Change c) {
  if (c.Repo.empty()) c.Repo = "app";
  if (c.ID.empty()) c.ID = core::changeID(c.Repo, static_cast<uint64_t>(c.Num));
  if (c.Branch.empty()) c.Branch = c.ID;
  if (c.Status.empty()) c.Status = "in progress";
  std::lock_guard lock(farmer_.mu());
  farmer_.changes.push_back(c);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ClientFixture::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ClientFixture::writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so a program started next sees the
  // full text.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kelvane::client::testing
