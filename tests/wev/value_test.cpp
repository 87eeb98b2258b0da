/*
 * Checks how C++ values become template values and how long a Map keeps them alive. The first test
 * asks a record and its fields for kinds, type names and truth, then renders the same record
 * through a view. The second fills a Map from objects that are gone by the time it is rendered.
 */
#include "wev/value.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "render_fixture.h"

namespace kelvane::wev {
namespace {

// The shared_ptr lets a node hold another of its own type, which gives views a chain to follow.
struct Node {
  std::string Name;
  std::shared_ptr<Node> Next;
  std::vector<std::string> Tags;
  std::optional<int64_t> Size;
  unsigned Count = 0;
  double Ratio = 0;
  SafeString HTML;
};

const RecordType& wevRecord(const Node*) {
  static const RecordType t = RecordBuilder<Node>("test.Node")
                                  .field<&Node::Name>("Name")
                                  .field<&Node::Next>("Next")
                                  .field<&Node::Tags>("Tags", {.json = "labels"})
                                  .field<&Node::Size>("Size")
                                  .field<&Node::Count>("Count")
                                  .field<&Node::Ratio>("Ratio")
                                  .field<&Node::HTML>("HTML")
                                  .build();
  return t;
}

TEST(Value, KindsOfCppValues) {
  Node tail{"tail", nullptr, {}, std::nullopt, 0, 0, {}};
  // Next owns a copy of tail whose own Next is null, so head.next.name works and
  // head.next.next.name fails.
  Node head{"head", std::make_shared<Node>(tail), {"a", "<b>"}, 7, 3u, 0.25, {"<i>x</i>"}};
  EXPECT_EQ(value(head).kind(), Kind::Record);
  EXPECT_EQ(value(&head).kind(), Kind::Ref);
  EXPECT_EQ(value(head.Next).kind(), Kind::Ref);
  EXPECT_TRUE(value(tail.Next).isNull());
  EXPECT_EQ(value(head.Tags).kind(), Kind::List);
  EXPECT_EQ(value(head.Size).kind(), Kind::Int);
  EXPECT_TRUE(value(tail.Size).isNil());
  EXPECT_EQ(value(head.Count).kind(), Kind::Int);
  EXPECT_EQ(value(head.HTML).kind(), Kind::SafeHTML);
  EXPECT_EQ(typeName(value(head)), "test.Node");
  EXPECT_EQ(typeName(value(head.Next)), "*test.Node");
  EXPECT_EQ(typeName(Value::authored("x")), "string");
  EXPECT_EQ(typeName(value(head.Tags)), "slice");
  EXPECT_FALSE(truthy(value(tail.Next)));
  EXPECT_FALSE(truthy(Value::nullList()));
  EXPECT_TRUE(truthy(value(std::vector<int>{})));  // empty, not absent
  EXPECT_FALSE(truthy(Value::nullMap()));
  EXPECT_FALSE(truthy(Value::nullFunc()));
  // Zero and empty text count as true; only nil, false and null values do not.
  EXPECT_TRUE(truthy(Value(int64_t{0})));
  EXPECT_TRUE(truthy(Value("")));

  Map m;
  m.set("head", value(head));
  // Tags answers to its json name and its own. Plain list items are escaped, the SafeString is
  // not.
  EXPECT_EQ(testing::render("= head.next.name\n= head.labels\n= head.tags\n= head.size\n"
                            "= head.count\n= head.ratio\n= head.html\n- for t in head.tags\n  = t",
                            m),
            "tail\n[a &lt;b&gt;]\n[a &lt;b&gt;]\n7\n3\n0.25\n<i>x</i>\na\n&lt;b&gt;\n");
  EXPECT_EQ(testing::render("= head.next.next.name", m),
            "ERROR: t.wev: output eval \"head.next.next.name\": cannot access \"name\" on "
            "*test.Node");
}

// The inner block ends before anything is rendered, so text or rows merely borrowed from it would
// be dangling by then.
TEST(Value, MapsKeepWhatIsMovedIn) {
  Map m;
  {
    std::string owned = "owned text";
    m.set("a", owned);  // copied
    m.set("b", std::string("moved"));
    std::vector<Node> rows{{"r1", nullptr, {}, std::nullopt, 0, 0, {}}};
    // The list refers to rows, so the Map takes the vector over first.
    m.set("rows", list(m.keep(std::move(rows))));
    Map inner;
    inner.set("k", std::string("v"));
    m.set("inner", std::move(inner));
    m.set("list", std::vector<Value>{Value(1), Value("x")});
    // Setting a key again adds no entry: the size stays 5 and "a" stays first.
    m.set("a", "replaced");  // in place
  }
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.entries()[0].first, "a");
  EXPECT_EQ(testing::render("= a\n= b\n- for r in rows\n  = r.name\n= inner.k\n= list", m),
            "replaced\nmoved\nr1\nv\n[1 x]\n");
  // Moving the Map must leave its kept strings readable through the new one.
  Map moved = std::move(m);
  EXPECT_EQ(testing::render("= b", moved), "moved\n");
}

}  // namespace
}  // namespace kelvane::wev
