/*
 * Pins the JSON form of the records, through encodeJson and decodeJson and through the conversions
 * that nlohmann::json picks up for the same types. Encoded records are mostly compared as exact
 * text, so key order, left-out fields and number and time formats are all part of what is fixed
 * here. Decoding is lenient about the case of keys and strict about the kind of each value. The
 * round trips then compare whole records, which also catches a field that only one direction
 * handles.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvane::core {
namespace {

using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint{} + 1785349800s + 123ms;  // 2026-07-29T18:30:00.123Z

// The values are matched to fields by position, so a change to the order of Check's members
// changes what they mean here or stops the build.
Check sampleCheck() { return {"/web", "lint", 12, "success", "1.2s", 1200, kT0}; }

// Checks, Comments, Conflicts, HeadState and MergeSHA stay unset, so that a test can show the bare
// form first and then add what it needs.
Change sampleChange() {
  Change c;
  c.Repo = "web";
  c.Num = 47;
  c.ID = "WEB-1F";
  c.Title = "Fix <it> & more";
  c.Body = "line\nline";
  c.Branch = "WEB-1F";
  c.Head = std::string(40, 'a');
  c.Status = "in progress";
  c.Author = "ana";
  c.CreatedAt = kT0;
  c.UpdatedAt = kT0 + 1s;
  return c;
}

// The text itself is compared because a default nlohmann::json object sorts its keys and would
// hide a wrong order. Leaving out is decided field by field: the empty MergeSHA is written, while
// the unset Checks, Comments, Conflicts and HeadState are not. The characters <, > and & are
// written as they are.
TEST(Json, ChangeInDeclarationOrderWithEmptyFieldsLeftOut) {
  EXPECT_EQ(
      encodeJson(sampleChange()),
      R"({"Repo":"web","Num":47,"ID":"WEB-1F","Title":"Fix <it> & more",)"
      R"("Body":"line\nline","Branch":"WEB-1F","Head":")" +
          std::string(40, 'a') +
          R"(","Status":"in progress","MergeSHA":"","Author":"ana",)"
          R"("CreatedAt":"2026-07-29T18:30:00.123Z","UpdatedAt":"2026-07-29T18:30:01.123Z"})");
}

TEST(Json, ChecksLookedUpAndNoneFoundIsAnEmptyList) {
  Change c = sampleChange();
  nlohmann::json absent = c;
  EXPECT_FALSE(absent.contains("Checks"));
  // This gives the optional an empty list, which is not the same as no value: the key now appears
  // with [] to say that checks were looked up and none were found.
  c.Checks.emplace();
  nlohmann::json none = c;
  ASSERT_TRUE(none.contains("Checks"));
  EXPECT_EQ(none["Checks"].dump(), "[]");
  c.Checks->push_back(sampleCheck());
  c.Comments.push_back({.ID = 1, .Author = "bo", .Body = "ok", .CreatedAt = kT0});
  c.Conflicts = Conflict{.Base = "main", .Paths = {"a.go"}, .More = 0};
  c.HeadState = "green";
  nlohmann::json full = c;
  EXPECT_EQ(full["Checks"][0]["RunID"], 12);
  EXPECT_EQ(full["Comments"].size(), 1u);
  EXPECT_EQ(full["Conflicts"]["Paths"][0], "a.go");
  EXPECT_EQ(full["HeadState"], "green");

  // And back: present-but-empty stays apart from absent.
  EXPECT_FALSE(decodeJson<Change>(absent.dump())->Checks.has_value());
  auto back = decodeJson<Change>(none.dump());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Checks.has_value());
  EXPECT_TRUE(back->Checks->empty());
  // A null is read like a missing key, not like an empty list.
  EXPECT_FALSE(decodeJson<Change>(R"({"Checks":null})")->Checks.has_value());
}

TEST(Json, OmittedWhenEmpty) {
  struct Case {
    std::string_view name;
    std::string got, want;
  };
  // Output is base64 because it may hold any bytes: the four bytes of "hi\0\xff" become aGkA/w==,
  // and the explicit length keeps the NUL from ending the string. Elapsed counts nanoseconds, so
  // 1500ms is 1500000000. DeployedAt is written even at the epoch, and a whole second has no
  // fraction. Bytes in a text field that are not UTF-8 become U+FFFD, where nlohmann's dump would
  // throw by default.
  const Case cases[] = {
      {"comment", encodeJson(Comment{.ID = 3, .Author = "a", .Body = "b", .CreatedAt = kT0}),
       R"({"ID":3,"Author":"a","Body":"b","CreatedAt":"2026-07-29T18:30:00.123Z"})"},
      {"comment edited",
       encodeJson(Comment{.ID = 3,
                          .CreatedAt = kT0,
                          .EditedAt = kT0 + 2s,
                          .ReviewedSHA = "ab",
                          .Relation = "on ab, 1 commit before head"}),
       R"({"ID":3,"Author":"","Body":"","CreatedAt":"2026-07-29T18:30:00.123Z",)"
       R"("EditedAt":"2026-07-29T18:30:02.123Z","ReviewedSHA":"ab",)"
       R"("Relation":"on ab, 1 commit before head"})"},
      {"deploy",
       encodeJson(Deploy{.ID = 9, .Repo = "web", .Service = "web-prod", .DeployedAt = kT0}),
       R"({"ID":9,"Repo":"web","Service":"web-prod","SHA":"","Deployer":"","SourceRef":"",)"
       R"("DeployedAt":"2026-07-29T18:30:00.123Z"})"},
      {"deploy with changes", encodeJson(Deploy{.DeployedAt = TimePoint{}, .Changes = {"WEB-1"}}),
       R"({"ID":0,"Repo":"","Service":"","SHA":"","Deployer":"","SourceRef":"",)"
       R"("DeployedAt":"1970-01-01T00:00:00Z","Changes":["WEB-1"]})"},
      {"service", encodeJson(Service{.Repo = "web", .Name = "web-prod"}),
       R"({"Repo":"web","Name":"web-prod"})"},
      {"conflict paths always written", encodeJson(Conflict{.Base = "main"}),
       R"({"Base":"main","Paths":[],"More":0})"},
      {"box state idle", encodeJson(BoxState{.ID = "box1"}),
       R"({"ID":"box1","Job":{"Repo":"","SHA":"","Dir":"","Name":""}})"},
      {"box job update",
       encodeJson(BoxJobUpdateReq{.Job = {"web", "0a1b", "/", "lint"},
                                  .Status = "failure",
                                  .Desc = "exit status 1",
                                  .Output = std::string("hi\0\xff", 4),
                                  .Elapsed = 1500ms}),
       R"({"Job":{"Repo":"web","SHA":"0a1b","Dir":"/","Name":"lint"},"Status":"failure",)"
       R"("Desc":"exit status 1","URL":"","Output":"aGkA/w==","Elapsed":1500000000})"},
      {"retry", encodeJson(RetryReq{.ResultID = 5}), R"({"ResultID":5})"},
      {"repo", encodeJson(Repo{"web", "acme", "web", "main", "ready", ""}),
       R"({"Slug":"web","Owner":"acme","Name":"web","DefaultBranch":"main","State":"ready",)"
       R"("SeedError":""})"},
      {"ping", encodeJson(BoxPingReq{"b", "h"}), R"({"ID":"b","Host":"h"})"},
      {"bad utf-8 replaced", encodeJson(Job{.Name = "a\xff"}),
       "{\"Repo\":\"\",\"SHA\":\"\",\"Dir\":\"\",\"Name\":\"a\xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Json, DecodeMatchesKeysRegardlessOfCase) {
  // The key x matches no field and is skipped, whatever its value.
  auto job = decodeJson<Job>(R"({"repo":"web","sha":"0a1b","DIR":"/","nAmE":"lint","x":[1]})");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(*job, (Job{"web", "0a1b", "/", "lint"}));
  // Several keys for one field: the last one wins.
  EXPECT_EQ(decodeJson<Job>(R"({"Repo":"a","repo":"b"})")->Repo, "b");
  // Both orders are needed. Preferring the exact spelling would fail the line above, and reading
  // the keys in sorted order, where Repo comes before repo, would fail this one.
  EXPECT_EQ(decodeJson<Job>(R"({"repo":"a","Repo":"b"})")->Repo, "b");
  // A null for a text or for the base64 bytes is accepted and does not fail the whole request.
  auto req = decodeJson<BoxJobUpdateReq>(
      R"({"job":{"repo":"web"},"status":"pending","output":null,"elapsed":0,"url":null})");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Job.Repo, "web");
  EXPECT_EQ(req->Status, "pending");
  // Through nlohmann's own conversions too.
  nlohmann::json j = {{"resultid", 7}};
  EXPECT_EQ(j.get<RetryReq>().ResultID, 7);
}

TEST(Json, RoundTrips) {
  Change c = sampleChange();
  // The second check sets only three fields, so defaults have to survive the trip as well.
  c.Checks = std::vector<Check>{sampleCheck(), Check{.Dir = "/", .Name = "x", .State = "pending"}};
  c.Comments = {Comment{.ID = 1,
                        .Author = "a",
                        .Body = "b",
                        .CreatedAt = kT0,
                        .EditedAt = kT0,
                        .ReviewedSHA = "cd",
                        .Relation = "r"}};
  c.Conflicts = Conflict{"main", {"a", "b"}, 3};
  c.HeadState = "failed";
  c.MergeSHA = std::string(40, 'b');
  EXPECT_EQ(decodeJson<Change>(encodeJson(c)), c);

  // The extra 5ns shows that times keep their full nanosecond fraction and are not cut to
  // milliseconds or microseconds.
  Service s{"web", "web-prod",
            Deploy{4, "web", "web-prod", "abc", "ci", "run-1", kT0 + 5ns, {"WEB-1", "WEB-2"}}};
  EXPECT_EQ(decodeJson<Service>(encodeJson(s)), s);

  // Awkward but legal values: 300 NUL bytes, which travel as 400 base64 characters, and a negative
  // duration.
  BoxJobUpdateReq u{{"web", "0a1b", "/x", "t"}, "success", "1.5s", "",
                    std::string(300, '\0'),     -1ns};
  EXPECT_EQ(decodeJson<BoxJobUpdateReq>(encodeJson(u)), u);

  BoxState b{"box", {"web", "0a1b", "/", "lint"}};
  nlohmann::json bj = b;  // the map-ordered json type works the same
  EXPECT_EQ(bj.get<BoxState>(), b);
}

TEST(Json, DecodeRefusesWrongKinds) {
  struct Case {
    std::string_view name;
    Status got;
  };
  // Drops the decoded value and keeps only the outcome, so that results for different record types
  // fit into one table.
  auto status = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  // Values are not converted to fit: "5" is no number, 1.5 is not cut to 1, and
  // 9223372036854775808, which is 2^63 and one past the signed 64-bit range, is refused and not
  // wrapped.
  const Case cases[] = {
      {"not json", status(decodeJson<Job>("{"))},
      {"not an object", status(decodeJson<Job>("[]"))},
      {"number for text", status(decodeJson<Job>(R"({"Repo":5})"))},
      {"text for number", status(decodeJson<Check>(R"({"RunID":"5"})"))},
      {"fraction for integer", status(decodeJson<Check>(R"({"RunID":1.5})"))},
      {"integer too big", status(decodeJson<Check>(R"({"RunID":9223372036854775808})"))},
      {"bad time", status(decodeJson<Check>(R"({"CreatedAt":"yesterday"})"))},
      {"number for time", status(decodeJson<Check>(R"({"CreatedAt":5})"))},
      {"bad base64", status(decodeJson<BoxJobUpdateReq>(R"({"Output":"!!"})"))},
      {"object for list", status(decodeJson<Change>(R"({"Checks":{}})"))},
      {"bad list item", status(decodeJson<Change>(R"({"Comments":[{"ID":"x"}]})"))},
      {"bad nested", status(decodeJson<BoxState>(R"({"Job":"web/0a1b/x"})"))},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.got) << c.name;
  // The message must give the path to the bad value, with list positions counted from 0, so that a
  // fault deep inside a large record can be found.
  auto err = decodeJson<Change>(R"({"Comments":[{"ID":"x"}]})");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("Change.Comments[0].ID"), std::string::npos)
      << err.error().message();
  // nlohmann's get has no Result to return, so on this route the refusal arrives as an exception.
  nlohmann::json bad = {{"RunID", "x"}};
  EXPECT_THROW(bad.get<Check>(), JsonDecodeError);
}

}  // namespace
}  // namespace kelvane::core
