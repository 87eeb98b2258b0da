// git setup (and the deprecated setup-git): the API token into git's credential store, and the
// farmer as the default one.
#include <unistd.h>

#include <iostream>

#include "base/flags.h"
#include "base/text.h"
#include "client/commands.h"
#include "client/credentials.h"
#include "client/farmer_url.h"
#include "client/settings.h"
#include "client/user_input.h"

namespace kelvane::client {

namespace {

const char kUsage[] = "usage: kelvane git setup <farmer-git-url> (token on stdin)";
const char kTokenPrompt[] = "token (from the farmer's /settings page): ";
const char kGitSetupHelp[] =
    "usage: kelvane git setup <farmer-git-url>\n"
    "Stores an API token for the farmer in git's credential helper (so git and kelvane both\n"
    "use it) and makes the farmer the default in your global gitconfig (kelvane.url). The token\n"
    "is read from standard input; typed at a terminal, it is not echoed.\n"
    "  echo \"$TOKEN\" | kelvane git setup https://farmer.example.com/git/";

// Gets the token by prompt from a terminal, or from everything piped in up to end of input.
// Neither path returns an empty token.
Result<std::string> readToken() {
  auto tty = stdinIsTerminal();
  if (!tty) return fail(tty.error());
  std::string token;
  if (*tty) {
    auto line = promptLine(kTokenPrompt, STDERR_FILENO, true, "reading token");
    if (!line) return fail(line.error());
    token = std::move(*line);
  } else {
    auto all = readAllStdin();
    if (!all) return fail("reading token from stdin", all.error());
    token = std::move(*all);
  }
  // echo ends the token with a newline; left in place, approve() would refuse the value for its
  // line break.
  token = std::string(trimSpace(token));
  if (token.empty()) return fail("no token on stdin");
  return token;
}

// Stores the token, reads it back, and only then records the farmer as the default, so a store
// that did not work never changes the gitconfig. Only scheme and host of url are used; its path is
// dropped.
Status storeToken(std::string_view url, const std::string& token) {
  auto loc = parseURL(url);
  if (!loc) return fail(loc.error());
  const FarmerURL& base = loc->base;
  if (auto st = approve(base, "kelvane", token); !st) return st;
  // git credential approve succeeds even with no helper configured to keep the token, so a lookup
  // is the proof that it was stored.
  auto back = password(base);
  if (!back) {
    return fail(Error(back.error().message() +
                          "\ncheck `git config --get credential.helper`; git setup needs one "
                          "configured (osxkeychain, libsecret, store)",
                      back.error()));
  }
  if (*back != token) {
    return fail("read back a different token for " + base.host +
                " than the one stored; look for a conflicting credential.* helper");
  }
  std::cout << "stored a token for " << base.text() << " in git's credential helper\n"
            << std::flush;
  // The token is stored by now, so a failed save is a warning with the manual way out and the
  // command still succeeds.
  if (auto st = save(base); !st) {
    std::cerr << "could not set kelvane.url (" << st.error().message()
              << "); set it yourself or export KELVANE_URL to run change verbs outside a clone\n";
  } else {
    std::cout << "set kelvane.url in your global gitconfig as the default farmer\n" << std::flush;
  }
  return ok();
}

// A prompt of setup-git: the text on standard output, one line from standard input, trimmed.
std::string ask(std::string_view prompt, bool hidden) {
  // promptLine writes to the descriptor, past std::cout's buffer; the flush keeps earlier text
  // ahead of the prompt.
  std::cout << std::flush;
  auto line = promptLine(prompt, STDOUT_FILENO, hidden, "reading");
  // A failed read and an empty line both become "", which setupGit refuses with one test.
  return line ? std::string(trimSpace(*line)) : "";
}

}  // namespace

Status gitSetup(const Args& args) {
  FlagSet fs("git setup");
  if (auto st = fs.parseCommand(args, kGitSetupHelp); !st) return st;
  if (fs.args().size() != 1) return fail(kUsage);
  auto token = readToken();
  if (!token) return fail(token.error());
  return storeToken(fs.args()[0], *token);
}

// Takes what the arguments give and asks for the rest: none asks for url and token, a url alone
// asks for the token, both ask for nothing.
Status setupGit(const Args& args) {
  if (args.size() > 2) return fail(kUsage);
  std::string url, token;
  if (!args.empty()) url = args[0];
  if (args.size() == 2) {
    token = args[1];
    std::cerr << "that token is now in your shell history and was in ps output; rotate it at "
                 "/settings\n";
  }
  if (args.empty()) url = ask("farmer git url (e.g. https://farmer.example.com/git/): ", false);
  if (args.size() < 2) token = ask(kTokenPrompt, true);
  if (url.empty() || token.empty()) return fail("farmer git url and token are required");
  return storeToken(url, token);
}

}  // namespace kelvane::client
