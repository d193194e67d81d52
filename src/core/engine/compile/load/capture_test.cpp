#include "core/engine/compile/load/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/engine/compile/load/schema.h"
#include "platform/text/text.h"
#include "platform/yaml/yaml.h"

namespace fen::load {
namespace {

using provenance::Crumb;
using provenance::DetailField;
using provenance::Element;
using provenance::Position;

// Line numbers matter below: keep the layout.
constexpr std::string_view kScenario = R"(type: fenwold_scenario
name: demo
taxonomy:
  region:
    distribution: {north: 0.5, south: 0.5}
  tier:
    options: [gold]
policy_tables:
  churn:
    policies:
      gold: [[0.1, 0.9]]
      silver:
        0: [0.5, 0.5]
state_machines:
  order:
    reference: [customer, {name: owner, entity: Person}]
    fields:
      counters:
        - name: items
          init: 0
    states:
      open:
        events:
          - name: ship
            actions:
              - type: transition
                state: done
              - type: update
        probabilities:
          - [0.5, 0.5]
        messages_accepted:
          - message: ping
            handlers:
              - name: h1
                actions:
                  - type: transition
              - name: h2
                actions:
                  - type: update
      done: {}
  empty_states:
    states: {}
  no_states:
    load_file: x.csv
  scalar_machine: 5
timing: {turn_duration: 1h}
scheduling: {clock: tick}
)";

// The elements with the given crumb names from the root, e.g. {"state_machines", "order"}.
const Element* FindElement(const provenance::Index& index, std::vector<std::string> names) {
  for (const Element& e : index) {
    if (e.Path.size() != names.size()) continue;
    bool same = true;
    for (size_t i = 0; i < names.size(); ++i) same = same && e.Path[i].Name == names[i];
    if (same) return &e;
  }
  return nullptr;
}

int64_t ByteOf(std::string_view text, std::string_view needle) {
  size_t at = text.find(needle);
  EXPECT_NE(at, std::string_view::npos) << needle;
  return static_cast<int64_t>(at);
}

TEST(LineColToByteTest, Table) {
  // "ab\n" | "é" (2 bytes) "x" "€" (3 bytes) "\n" | "q" 0xFF "r"
  const std::string text = "ab\n\xC3\xA9x\xE2\x82\xAC\nq\xFFr";
  const std::vector<ByteOffset> starts = LineStarts(text);
  ASSERT_EQ(starts, (std::vector<ByteOffset>{0, 3, 10}));
  struct Case {
    int line, col;
    ByteOffset want;
  };
  const Case cases[] = {
      {0, 1, 13},     // unknown line: the text's length
      {-2, 1, 13},    //
      {4, 1, 13},     // past the last line
      {1, 1, 0},      // column 1: the line's start
      {1, 0, 0},      // no column to step over
      {2, 1, 3},      //
      {2, 2, 5},      // after the two-byte character
      {2, 3, 6},      // three bytes after a line that begins with a two-byte character
      {2, 4, 9},      // after the three-byte character: the line feed
      {2, 5, 10},     // past the line's end the count goes on into the next line
      {1, 5, 5},      // ... across the line feed and a multibyte character
      {3, 2, 11},     //
      {3, 3, 12},     // an invalid byte is one character
      {3, 4, 13},     //
      {3, 1000, 13},  // never past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("line %d col %d", c.line, c.col));
    EXPECT_EQ(lineColToByte(text, starts, c.line, c.col), c.want);
  }

  // A truncated sequence at the end: each byte is a character of its own.
  const std::string cut = "a\xE2\x82";
  EXPECT_EQ(lineColToByte(cut, LineStarts(cut), 1, 3), 2);
  EXPECT_EQ(lineColToByte(cut, LineStarts(cut), 1, 4), 3);

  EXPECT_EQ(LineStarts(""), (std::vector<ByteOffset>{0}));
  EXPECT_EQ(LineStarts("a\nb\n"), (std::vector<ByteOffset>{0, 2, 4}));  // one more than LFs
  EXPECT_EQ(LineStarts("a\r\nb"), (std::vector<ByteOffset>{0, 3}));     // CR stays on its line
}

TEST(SourceBufferTest, HoldsTextAndFindsCursors) {
  SourceBuffer buf = NewSourceBuffer("ab\n\xC3\xA9x", "scenarios/dir");
  EXPECT_EQ(buf.Bytes(), "ab\n\xC3\xA9x");
  EXPECT_EQ(buf.Dir(), "scenarios/dir");
  Cursor c = buf.CursorAt(Position{2, 2});
  EXPECT_EQ(c.Pos, (Position{2, 2}));
  EXPECT_EQ(c.Byte, 5);
  EXPECT_EQ(buf.CursorAt(Position{}).Byte, 6);  // unknown position: the end
  EXPECT_EQ(SourceBuffer().CursorAt(Position{1, 1}).Byte, 0);
}

TEST(DeclaredOrderTest, DeclaredFirstThenTheRest) {
  struct Case {
    std::vector<std::string> declared, names, want;
  };
  const Case cases[] = {
      {{"c", "a", "x"}, {"a", "b", "c"}, {"c", "a", "b"}},
      {{}, {"a", "b"}, {"a", "b"}},
      {{"b", "b", "a"}, {"a", "b"}, {"b", "a"}},
      {{"z"}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(declaredOrder(c.declared, c.names), c.want);
}

TEST(CaptureTest, DeclOrder) {
  DeclOrder order;
  captureSource(kScenario, &order);
  EXPECT_EQ(order.Taxonomy, (std::vector<std::string>{"region", "tier"}));
  EXPECT_EQ(order.PolicyTables, (std::vector<std::string>{"churn"}));
  EXPECT_EQ(order.StateMachines,
            (std::vector<std::string>{"order", "empty_states", "no_states", "scalar_machine"}));
  const std::map<std::string, std::vector<std::string>> states = {
      {"order", {"open", "done"}},
      {"empty_states", {}},  // an empty mapping gives an empty list; no "states" gives none
  };
  EXPECT_EQ(order.States, states);

  // Written order, not sorted; a taxonomy that is not a mapping, and a missing key, give none.
  captureSource("taxonomy: [a]\nstate_machines:\n  zed: {}\n  alpha: {states: {b: {}, a: {}}}\n",
                &order);
  EXPECT_EQ(order.Taxonomy, std::nullopt);
  EXPECT_EQ(order.PolicyTables, std::nullopt);
  EXPECT_EQ(order.StateMachines, (std::vector<std::string>{"zed", "alpha"}));
  EXPECT_EQ(order.States.at("alpha"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(order.States.count("zed"), 0u);
}

TEST(CaptureTest, DeclOrderListsMergedKeysOnce) {
  // A merge at each level an order comes from; the merge key is never a name, and a key the
  // mapping writes itself stands where it is written.
  DeclOrder order;
  captureSource(
      "base_states: &states {open: {}, done: {}}\n"
      "taxonomy:\n"
      "  <<: {east: {}, north: {}}\n"
      "  west: {}\n"
      "state_machines:\n"
      "  <<: {shared: {states: *states}}\n"
      "  order:\n"
      "    states: {<<: *states, open: {}, late: {}}\n"
      "policy_tables: {p1: {}, <<: [{p2: {}}, {p1: {}, p3: {}}]}\n",
      &order);
  EXPECT_EQ(order.Taxonomy, (std::vector<std::string>{"east", "north", "west"}));
  EXPECT_EQ(order.StateMachines, (std::vector<std::string>{"shared", "order"}));
  EXPECT_EQ(order.States.at("shared"), (std::vector<std::string>{"open", "done"}));
  EXPECT_EQ(order.States.at("order"), (std::vector<std::string>{"done", "open", "late"}));
  EXPECT_EQ(order.PolicyTables, (std::vector<std::string>{"p1", "p2", "p3"}));
}

TEST(CaptureTest, SourceMapKeysAndPositions) {
  DeclOrder order;
  Capture got = captureSource(kScenario, &order);
  struct Want {
    std::string key;
    Position pos;
  };
  const Want wants[] = {
      {"taxonomy=region", {4, 3}},
      {"taxonomy=tier", {6, 3}},
      {"sm=order", {15, 3}},                                  // the entity type's key
      {"sm=order|field=items", {19, 17}},                     // the value of the field's name
      {"sm=order|state=open", {22, 7}},                       // the state's key
      {"sm=order|state=open|event=ship", {24, 19}},           // the value of the event's name
      {"sm=order|state=open|event=ship|action=0", {26, 17}},  // the action item
      {"sm=order|state=open|event=ship|action=1", {28, 17}},
      {"sm=order|state=open|probrow=0", {30, 13}},
      // Both handlers' first actions share the key (no segment for handler or message);
      // the one written later wins.
      {"sm=order|state=open|action=0", {39, 21}},
      {"sm=order|state=done", {40, 7}},
      {"sm=empty_states", {41, 3}},
      {"sm=no_states", {43, 3}},
      {"sm=scalar_machine", {45, 3}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.key);
    const Position* p = got.Source.Find(w.key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, w.pos);
  }
  // Nothing else: policy rows and the keys of unnamed or leaf blocks record nothing.
  EXPECT_EQ(got.Source.size(), std::size(wants));
}

TEST(CaptureTest, SourceMapAloneMatchesTheFullCapture) {
  // A compile asks for the source map without the element index; the map must not change.
  auto doc = yaml::Parse(kScenario);
  ASSERT_TRUE(doc.has_value());
  DeclOrder full_order, map_order;
  Capture full = captureDocument(doc->get(), kScenario, &full_order);
  Capture map_only = captureDocument(doc->get(), kScenario, &map_order, /*elements=*/false);
  EXPECT_GT(full.Elements.size(), 0u);
  EXPECT_EQ(map_only.Elements.size(), 0u);
  ASSERT_EQ(map_only.Source.size(), full.Source.size());
  for (std::string_view key :
       {"sm=order", "sm=order|state=open|event=ship|action=1", "sm=order|field=items"}) {
    const provenance::Position* want = full.Source.Find(key);
    ASSERT_NE(want, nullptr) << key;
    const provenance::Position* got = map_only.Source.Find(key);
    ASSERT_NE(got, nullptr) << key;
    EXPECT_EQ((std::pair{got->Line, got->Col}), (std::pair{want->Line, want->Col})) << key;
  }
  EXPECT_EQ(map_order.StateMachines, full_order.StateMachines);
}

TEST(CaptureTest, EventWithoutNameRecordsUnderItsState) {
  constexpr std::string_view text = R"(state_machines:
  m:
    states:
      s:
        events:
          - actions:
              - type: transition
)";
  DeclOrder order;
  Capture got = captureSource(text, &order);
  const Element* ev =
      FindElement(got.Elements, {"state_machines", "m", "states", "s", "events", ""});
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Concept, "event");
  EXPECT_EQ(ev->Index, -1);
  EXPECT_EQ(got.Source.Find("sm=m|state=s|event="), nullptr);
  const Position* action = got.Source.Find("sm=m|state=s|action=0");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(*action, (Position{7, 17}));
}

TEST(CaptureTest, ElementsCrumbsAndDetailRows) {
  DeclOrder order;
  Capture got = captureSource(kScenario, &order);
  const provenance::Index& index = got.Elements;

  // Document order, each element ahead of those inside it.
  ASSERT_FALSE(index.empty());
  EXPECT_EQ(index[0].Concept, "type");
  for (size_t i = 1; i < index.size(); ++i) {
    const Position a = index[i - 1].Pos, b = index[i].Pos;
    EXPECT_TRUE(a.Line < b.Line || (a.Line == b.Line && a.Col <= b.Col)) << i;
  }

  // The first action of event ship.
  const Element* action = FindElement(
      index, {"state_machines", "order", "states", "open", "events", "ship", "actions", ""});
  ASSERT_NE(action, nullptr);
  const std::vector<Crumb> crumbs = {
      {"state_machines", "state_machines", -1},
      {"machine", "order", -1},
      {"states", "states", -1},
      {"state", "open", -1},
      {"events", "events", -1},
      {"event", "ship", -1},
      {"actions", "actions", -1},
      {"action", "", 0},
  };
  EXPECT_EQ(action->Path, crumbs);
  EXPECT_EQ(action->Pos, (Position{26, 17}));
  EXPECT_EQ(action->Concept, "action");
  EXPECT_EQ(action->Index, 0);
  EXPECT_EQ(action->Machine(), "order");
  EXPECT_EQ(action->State(), "open");
  EXPECT_EQ(action->Event(), "ship");
  const int64_t type_at = ByteOf(kScenario, "type: transition\n                state");
  const int64_t state_at = ByteOf(kScenario, "state: done");
  const std::vector<DetailField> rows = {
      {"type", "transition", 0, -1, type_at, type_at + 6},
      {"state", "done", 0, -1, state_at, state_at + 7},
  };
  EXPECT_EQ(action->Detail, rows);

  // The event item and its first key share a position; Resolve finds the item.
  const Element* hit = index.Resolve(24, 13);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->Concept, "event");
  EXPECT_EQ(hit->Name, "ship");
  EXPECT_TRUE(hit->Detail.empty());  // walked, not a leaf

  struct Want {
    std::vector<std::string> names;
    std::string concept_word;
    int64_t index;
    size_t rows;
  };
  const Want wants[] = {
      {{"name"}, "name", -1, 1},
      {{"taxonomy"}, "taxonomy", -1, 0},
      {{"taxonomy", "region"}, "taxonomy", -1, 3},  // distribution {…}, north, south
      {{"policy_tables", "churn"}, "policy_table", -1, 0},
      {{"policy_tables", "churn", "policies"}, "policies", -1, 0},
      {{"policy_tables", "churn", "policies", "gold"}, "probabilities", -1, 0},
      {{"policy_tables", "churn", "policies", "gold", ""}, "item", 0, 2},
      {{"policy_tables", "churn", "policies", "silver", "0"}, "0", -1, 2},  // an age key
      {{"state_machines", "order", "reference", "customer"}, "reference", -1, 0},
      {{"state_machines", "order", "reference", "owner"}, "reference", -1, 2},
      {{"state_machines", "order", "fields", "counters", "items"}, "field", -1, 2},
      {{"state_machines", "order", "states", "open", "probabilities", ""}, "probability_row", 0, 2},
      {{"state_machines", "order", "states", "open", "messages_accepted", "ping"},
       "message",
       -1,
       0},
      {{"state_machines", "order", "states", "open", "messages_accepted", "ping", "handlers", "h2"},
       "handler",
       -1,
       0},
      {{"state_machines", "order", "states", "done"}, "state", -1, 0},
      // An entity type can hold elements, so even a plain value there is walked, not shown.
      {{"state_machines", "scalar_machine"}, "machine", -1, 0},
      {{"timing"}, "timing", -1, 1},
      {{"scheduling"}, "scheduling", -1, 1},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.names.back());
    const Element* e = FindElement(index, w.names);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Concept, w.concept_word);
    EXPECT_EQ(e->Index, w.index);
    EXPECT_EQ(e->Detail.size(), w.rows);
  }

  const Element* region = FindElement(index, {"taxonomy", "region"});
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->Machine(), "");
  ASSERT_EQ(region->Detail.size(), 3u);
  EXPECT_EQ(region->Detail[0].Key, "distribution");
  EXPECT_EQ(region->Detail[0].Value, "{…}");
  EXPECT_EQ(region->Detail[1], (DetailField{"north", "0.5", 1, -1, ByteOf(kScenario, "north"),
                                            ByteOf(kScenario, "0.5, south")}));
  const Element* row = FindElement(index, {"policy_tables", "churn", "policies", "gold", ""});
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Detail[1].Value, "0.9");
  EXPECT_EQ(row->Detail[1].Index, 1);
}

TEST(CaptureTest, DetailRowLimits) {
  std::string text = "big: [";
  for (int i = 0; i < 70; ++i) text += Sprintf(i ? ", %d" : "%d", i);
  text += "]\ndeep: {a: {b: {c: {d: {e: {f: {g: {h: 1}}}}}}}}\nwide:\n";
  for (int i = 0; i < 100; ++i) text += Sprintf("  k%d: %d\n", i, i);
  DeclOrder order;
  Capture got = captureSource(text, &order);

  const Element* big = FindElement(got.Elements, {"big"});
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(big->Detail.size(), 65u);
  EXPECT_EQ(big->Detail[63].Index, 63);
  const DetailField& more = big->Detail[64];
  EXPECT_EQ(more.Value, "… 6 more");
  EXPECT_EQ(more.Index, -1);
  EXPECT_EQ(more.Depth, 0);
  EXPECT_EQ(more.KeyByte, ByteOf(text, "64,"));
  EXPECT_EQ(more.ValueByte, more.KeyByte);

  const Element* deep = FindElement(got.Elements, {"deep"});
  ASSERT_NE(deep, nullptr);
  ASSERT_EQ(deep->Detail.size(), 7u);  // depths 0 to 6; h at depth 7 is dropped
  EXPECT_EQ(deep->Detail.back().Key, "g");
  EXPECT_EQ(deep->Detail.back().Depth, 6);

  const Element* wide = FindElement(got.Elements, {"wide"});
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->Detail.size(), 100u);  // no limit on mapping pairs
}

TEST(CaptureTest, UnparsableTextYieldsNothing) {
  const std::string_view texts[] = {
      "",
      "# only a comment\n",
      "a: [unclosed\n",
      "key: value\n  bad: indentation\n",
      "a: *missing\n",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    DeclOrder order;
    order.Taxonomy = std::vector<std::string>{"stale"};
    order.StateMachines = {"stale"};
    order.States["stale"] = {};
    Capture got = captureSource(text, &order);
    EXPECT_TRUE(got.Source.empty());
    EXPECT_TRUE(got.Elements.empty());
    EXPECT_EQ(order.Taxonomy, std::nullopt);
    EXPECT_EQ(order.PolicyTables, std::nullopt);
    EXPECT_TRUE(order.StateMachines.empty());
    EXPECT_TRUE(order.States.empty());
  }
  // A null order is allowed.
  EXPECT_FALSE(captureSource("name: x\n", nullptr).Elements.empty());
}

TEST(CaptureTest, HostileTextStaysBounded) {
  // Unknown "probabilities" keys are walked however deep they nest; the crumbs stop.
  std::string chain = "probabilities: ";
  for (int i = 0; i < 400; ++i) chain += "{probabilities: ";
  chain += "1";
  chain += std::string(400, '}');
  chain += "\n";
  // Aliases are never followed: a fan-out of references costs one element each.
  std::string fan = "a: &a [x, x, x, x]\n";
  for (int i = 0; i < 10; ++i)
    fan += Sprintf("b%d: &b%d [*%s, *%s, *%s]\n", i, i, i ? Sprintf("b%d", i - 1) : "a",
                   i ? Sprintf("b%d", i - 1) : "a", i ? Sprintf("b%d", i - 1) : "a");
  // A long one-line flow mapping under a leaf: byte offsets must not rescan the line.
  std::string flat = "flat: {";
  for (int i = 0; i < 40000; ++i)
    flat += Sprintf(i ? ", k%d: \xC3\xA9%d" : "k%d: \xC3\xA9%d", i, i);
  flat += "}\n";

  for (const std::string& text : {chain, fan, flat}) {
    SCOPED_TRACE(text.substr(0, 40));
    DeclOrder order;
    Capture got = captureSource(text, &order);
    ASSERT_FALSE(got.Elements.empty());
    size_t deepest = 0;
    for (const Element& e : got.Elements) deepest = std::max(deepest, e.Path.size());
    EXPECT_LE(deepest, 16u);
    EXPECT_LE(got.Elements.size(), 100u);
  }

  // The offsets along the long line are those lineColToByte gives.
  DeclOrder order;
  Capture got = captureSource(flat, &order);
  const std::vector<DetailField>& rows = got.Elements[0].Detail;
  ASSERT_EQ(rows.size(), 40000u);
  EXPECT_EQ(rows[39999].KeyByte, ByteOf(flat, "k39999"));
  EXPECT_EQ(rows[39999].ValueByte, ByteOf(flat,
                                          "\xC3\xA9"
                                          "39999"));
}

TEST(CaptureTest, ContainerTest) {
  struct Case {
    const SchemaType* type;
    bool holds;
  };
  const Case cases[] = {
      {&schema::RawConfig, true},
      {&schema::RawStateMachine, true},
      {&schema::RawFields, true},
      {&schema::RawPolicyTable, true},
      {&schema::RawMessagesAccepted, true},
      {&schema::RawReferences, true},
      {&schema::RawAction, false},
      {&schema::TaxonomyDefinition, false},
      {&schema::RawCatalogDef, false},
      {&schema::RawSpawnPolicy, false},
      {&schema::RawProbabilityMatrix, false},  // its members are bound to no key
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type ? c.type->name : "none");
    EXPECT_EQ(canHoldElement(c.type), c.holds);
    EXPECT_EQ(canHoldElement(c.type), c.holds);  // remembered
  }

  // Types that contain themselves: a type met again while its test is under way answers no,
  // so the test ends, and what another branch reaches still counts.
  static SchemaType tree{"tree", TypeShape::kRecord, nullptr, {}};
  static const SchemaType children{"[]tree", TypeShape::kList, &tree, {}};
  static const SchemaField tree_fields[] = {{"Children", "children", &children}};
  tree.fields = tree_fields;
  EXPECT_FALSE(canHoldElement(&tree));
  static SchemaType a{"a", TypeShape::kRecord, nullptr, {}};
  static const SchemaType actions{"[]action", TypeShape::kList, &schema::RawAction, {}};
  static const SchemaField b_fields[] = {{"A", "a", &a}, {"Actions", "actions", &actions}};
  static const SchemaType b{"b", TypeShape::kRecord, nullptr, b_fields};
  static const SchemaField a_fields[] = {{"B", "b", &b}};
  a.fields = a_fields;
  EXPECT_TRUE(canHoldElement(&a));
  EXPECT_TRUE(canHoldElement(&b));

  EXPECT_EQ(conceptByType(&schema::RawTimestampField), "field");
  EXPECT_EQ(conceptByType(&schema::RawFields), "");
}

TEST(CaptureTest, ConcurrentCapturesAgree) {
  DeclOrder want_order;
  const Capture want = captureSource(kScenario, &want_order);
  constexpr int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 40; ++round) {
          DeclOrder order;
          Capture got = captureSource(kScenario, &order);
          bool same = got.Source.size() == want.Source.size() &&
                      std::equal(got.Elements.begin(), got.Elements.end(), want.Elements.begin(),
                                 want.Elements.end()) &&
                      order.StateMachines == want_order.StateMachines &&
                      order.States == want_order.States;
          const Position* p = got.Source.Find("sm=order|state=open|action=0");
          same = same && p != nullptr && *p == Position{39, 21};
          if (!same) ++mismatches[static_cast<size_t>(t)];
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace fen::load
