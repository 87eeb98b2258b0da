// Runs the kelvane program as a developer would: in a temporary HOME with its own global git
// configuration, against a stand-in farmer, from real clones, optionally on a terminal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "stand_in_farmer.h"

namespace kelvane::client::testing {

struct Ran {
  int status = -1;
  std::string out, err;
};

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture();
  ~ClientFixture() override;

  // kelvane <args> in dir (HOME when empty) with stdin, the fixture's environment and extra.
  Ran kelvane(const std::vector<std::string>& args, const std::string& dir = "",
              const std::string& stdinData = "", const std::vector<std::string>& extra = {});

  // argv (a program and its arguments) like kelvane(), with kelvane's directory first on PATH.
  Ran run(const std::vector<std::string>& argv, const std::string& dir = "",
          const std::string& stdinData = "", const std::vector<std::string>& extra = {});

  // kelvane on a terminal: script is the input typed, each item sent once its prompt (the
  // text before "=>" in the item, if any) has appeared; returns all the terminal showed.
  struct Typed {
    std::string waitFor;  // sent once this has appeared on the terminal ("" at once)
    std::string input;
  };
  Ran onTerminal(const std::vector<std::string>& args, const std::vector<Typed>& script,
                 const std::string& dir = "", const std::vector<std::string>& extra = {});

  // git in dir with the fixture's environment; the test fails on an error. Output trimmed.
  std::string git(const std::string& dir, std::vector<std::string> args);
  // git, for runs expected to fail; returns its exit status.
  int gitStatus(const std::string& dir, std::vector<std::string> args);

  // A bare repository at <home>/farmer/<slug>.git with one commit on main, registered and
  // ready on the stand-in, that git reaches through the farmer's URL; and a clone of it at
  // <home>/<cloneName> whose origin is the farmer URL. Returns the clone's path.
  std::string farmerRepo(const std::string& slug, const std::string& cloneName = "");
  // Commits a file on the current branch of dir; returns the commit.
  std::string commit(const std::string& dir, const std::string& file, const std::string& text);

  // Keeps token for the stand-in in git's credential store (a file under HOME), as `git setup`
  // would.
  void storeToken(const std::string& token);

  // Adds a change to the stand-in: repo "app" and status "in progress" unless given, the ID
  // made from repo and number.
  void addChange(core::Change c);

  std::string readFile(const std::string& path);
  void writeFile(const std::string& path, const std::string& text);

  std::string home_;
  StandInFarmer farmer_;
  // KELVANE_URL and KELVANE_TOKEN are not set unless a test puts them here.
  std::vector<std::string> env_;
};

// A commit hash of 40 hex digits made from a seed, for answers that name commits git never saw.
std::string fakeSHA(char seed);

}  // namespace kelvane::client::testing
