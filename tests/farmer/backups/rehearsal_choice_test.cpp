// Which listed bundle a rehearsal restores, and how restored refs are compared with live ones.
#include <gtest/gtest.h>

#include "farmer/backups/full_bundles.h"
#include "farmer/backups/rehearsals.h"

namespace kelvane::farmer::backups {
namespace {

constexpr std::string_view kHost = "farmer.test:8443";
const std::string kA = std::string(40, 'a');
const std::string kB = std::string(40, 'b');

// Spells the key out instead of calling fullBundleKey, so the test also pins the layout that the
// choice must recognise.
std::string web(const std::string& hex) { return "full/farmer.test:8443/web-" + hex + ".bundle"; }

TEST(RehearsalChoiceTest, NewestBundleOfExactlyThisRepo) {
  struct Case {
    std::string name, listing;
    std::optional<std::string> key;
    int64_t bytes = 0;
  };
  // Times are compared as moments: 01:00 at +02:00 on January 2 is 23:00 UTC on January 1, so the
  // bundle of 23:30 UTC is newer although its text sorts lower. In the last case the first four
  // lines fail on the size, the time, an extra field and a size too large for 64 bits. The fifth
  // is taken despite its tab, its run of spaces and the missing line break at the end.
  const Case cases[] = {
      {"none listed", "", std::nullopt},
      {"latest time wins",
       "10 2026-01-01T00:00:00Z " + web(kA) + "\n20 2026-01-02T00:00:00Z " + web(kB) + "\n",
       web(kB), 20},
      {"a tie keeps the first listed",
       "10 2026-01-02T00:00:00Z " + web(kA) + "\n20 2026-01-02T00:00:00Z " + web(kB) + "\n",
       web(kA), 10},
      {"times compare as times, not text",
       "10 2026-01-02T01:00:00+02:00 " + web(kA) + "\n20 2026-01-01T23:30:00Z " + web(kB) + "\n",
       web(kB), 20},
      {"another repo under the prefix is never taken",
       "10 2026-01-01T00:00:00Z " + web(kA) + "\n99 2026-03-01T00:00:00Z " +
           "full/farmer.test:8443/web-api-" + kB + ".bundle\n",
       web(kA), 10},
      {"only another repo's bundle",
       "99 2026-03-01T00:00:00Z full/farmer.test:8443/web-api-" + kB + ".bundle\n", std::nullopt},
      {"keys that are not full bundles",
       "1 2026-03-01T00:00:00Z " + web(kA) + ".tmp\n" + "1 2026-03-01T00:00:00Z " +
           web(std::string(39, 'a')) + "\n" + "1 2026-03-01T00:00:00Z " +
           web(std::string(40, 'A')) + "\n" + "1 2026-03-01T00:00:00Z full/other:1/web-" + kA +
           ".bundle\n",
       std::nullopt},
      {"unreadable lines are skipped",
       "x 2026-03-01T00:00:00Z " + web(kB) + "\n" + "5 yesterday " + web(kB) + "\n" +
           "5 2026-03-01T00:00:00Z " + web(kB) + " extra\n" + "99999999999999999999 " +
           "2026-03-01T00:00:00Z " + web(kB) + "\n" + "7\t2026-01-01T00:00:00Z   " + web(kA),
       web(kA), 7},
  };
  for (const auto& c : cases) {
    auto got = pickNewestFullBundle(c.listing, kHost, "web");
    if (!c.key) {
      EXPECT_FALSE(got) << c.name << ": " << got->key;
      continue;
    }
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->key, *c.key) << c.name;
    EXPECT_EQ(got->bytes, c.bytes) << c.name;
  }
}

// A ref counts once whether its id differs or it exists on one side only.
TEST(RehearsalChoiceTest, CountsEachDifferingRefOnce) {
  const std::string a = kA, b = kB, c = std::string(40, 'c');
  struct Case {
    std::string name, restored, live;
    int want;
  };
  // In the second case main has another id, old is only in the restored refs and new only in the
  // live ones, which gives 3; v1 is equal. Lines that are not an id followed by a ref name, such
  // as "noise", add nothing.
  const Case cases[] = {
      {"same", a + " refs/heads/main\n", a + " refs/heads/main\n", 0},
      {"moved, added, deleted",
       a + " refs/heads/main\n" + b + " refs/heads/old\n" + c + " refs/tags/v1\n",
       b + " refs/heads/main\n" + c + " refs/tags/v1\n" + a + " refs/heads/new\n", 3},
      {"both empty", "", "", 0},
      {"other lines ignored", a + " refs/heads/main\nnoise\n" + b + " x y\n",
       a + " refs/heads/main\n", 0},
      {"a ref listed twice counts once", a + " refs/heads/x\n" + b + " refs/heads/x\n", "", 1},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(countRefDiffs(cs.restored, cs.live), cs.want) << cs.name;
    // The count must not depend on which side is the restored one.
    EXPECT_EQ(countRefDiffs(cs.live, cs.restored), cs.want) << cs.name << " (swapped)";
  }
}

}  // namespace
}  // namespace kelvane::farmer::backups
