#include "core/engine/compile/provenance/provenance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace fen::provenance {
namespace {

TEST(ConfigPathTest, KeysAndDisplays) {
  struct Case {
    ConfigPath path;
    std::string key;
    std::string display;
  };
  const std::vector<Case> cases = {
      {ConfigPath(), "", ""},
      {MachinePath("order").State("open").Event("ship").Action(0),
       "sm=order|state=open|event=ship|action=0", R"(machine "order".open.ship.action[0])"},
      {MachinePath("order").State("open").ProbRow(3), "sm=order|state=open|probrow=3",
       R"(machine "order".open.probabilities[3])"},
      {TaxonomyPath("region"), "taxonomy=region", R"(taxonomy "region")"},
      // Quotes, backslashes and unprintable characters are escaped in the display only.
      {MachinePath("a\"b\\c\td").State("s"), "sm=a\"b\\c\td|state=s", R"(machine "a\"b\\c\td".s)"},
      // Field, Reference and Detail replace the display; Detail adds no segment.
      {MachinePath("o").Field("qty", "field qty of o"), "sm=o|field=qty", "field qty of o"},
      {MachinePath("o").Reference("owner", "slot owner"), "sm=o|reference=owner", "slot owner"},
      {MachinePath("o").State("s").Detail("custom text"), "sm=o|state=s", "custom text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.Key(), c.key) << c.display;
    EXPECT_EQ(c.path.String(), c.display) << c.key;
  }
}

TEST(ConfigPathTest, BuildersLeaveTheReceiverUnchanged) {
  const ConfigPath state = MachinePath("m").State("s");
  const ConfigPath a = state.Event("a");
  const ConfigPath b = state.Event("b").Action(2);
  EXPECT_EQ(state.Key(), "sm=m|state=s");
  EXPECT_EQ(state.String(), R"(machine "m".s)");
  EXPECT_EQ(a.Key(), "sm=m|state=s|event=a");
  EXPECT_EQ(b.Key(), "sm=m|state=s|event=b|action=2");
  EXPECT_EQ(b.String(), R"(machine "m".s.b.action[2])");
}

TEST(SegKindTest, TextForms) {
  EXPECT_EQ(SegKindText(segKind::kMachine), "sm");
  EXPECT_EQ(SegKindText(segKind::kProbRow), "probrow");
  EXPECT_EQ(SegKindText(segKind::kAction), "action");
  EXPECT_EQ(SegKindText(static_cast<segKind>(8)), "?");
}

TEST(SourceMapTest, LookupTakesTheLongestRecordedPrefix) {
  const ConfigPath event = MachinePath("a").State("b").Event("c");
  const Position kMachine{2, 3}, kState{5, 7}, kEvent{6, 11};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Position>> entries;
    Position want;
  };
  const std::vector<Case> cases = {
      {"empty map", {}, Position{}},
      {"machine only", {{"sm=a", kMachine}}, kMachine},
      {"machine and state", {{"sm=a", kMachine}, {"sm=a|state=b", kState}}, kState},
      {"full key",
       {{"sm=a", kMachine}, {"sm=a|state=b", kState}, {"sm=a|state=b|event=c", kEvent}},
       kEvent},
      {"unrelated keys", {{"sm=z", kMachine}, {"sm=a|state=x", kState}}, Position{}},
  };
  for (const Case& c : cases) {
    SourceMap m;
    for (const auto& [k, p] : c.entries) m.Record(k, p);
    EXPECT_EQ(m.Lookup(event), c.want) << c.name;
  }
}

TEST(SourceMapTest, ZeroPathIsNeverLookedUp) {
  SourceMap m;
  m.Record("", Position{9, 9});
  EXPECT_FALSE(m.Lookup(ConfigPath()).Known());
}

TEST(SourceMapTest, PrefixesFollowSegmentsNotSeparatorsInNames) {
  // The state's name holds "|": cutting the key at its last "|" would give
  // "sm=a|state=b", the key of another state.
  SourceMap m;
  m.Record("sm=a", Position{1, 1});
  m.Record("sm=a|state=b", Position{4, 4});
  EXPECT_EQ(m.Lookup(MachinePath("a").State("b|c").Event("d")), (Position{1, 1}));
}

TEST(SourceMapTest, RecordReplacesEarlierEntry) {
  SourceMap m;
  m.Record(MachinePath("a").Action(0), Position{3, 5});
  m.Record("sm=a|action=0", Position{8, 5});
  EXPECT_EQ(m.size(), 1u);
  ASSERT_NE(m.Find("sm=a|action=0"), nullptr);
  EXPECT_EQ(*m.Find("sm=a|action=0"), (Position{8, 5}));
  EXPECT_EQ(m.Find("sm=a"), nullptr);
}

// Many keys: every one stays findable through the table's growth, replacing after growth
// keeps one entry, and giving back spare capacity changes nothing found.
TEST(SourceMapTest, ManyKeysThroughGrowth) {
  SourceMap m;
  constexpr int kKeys = 5000;
  for (int i = 0; i < kKeys; ++i) {
    m.Record(MachinePath("m" + std::to_string(i % 50)).Action(i), Position{i + 1, i % 7 + 1});
  }
  m.Record(MachinePath("m3").Action(3), Position{9999, 2});
  m.ShrinkToFit();
  ASSERT_EQ(m.size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    const Position want = i == 3 ? Position{9999, 2} : Position{i + 1, i % 7 + 1};
    const Position* got = m.Find(MachinePath("m" + std::to_string(i % 50)).Action(i).Key());
    ASSERT_NE(got, nullptr) << i;
    EXPECT_EQ(*got, want) << i;
  }
  EXPECT_EQ(m.Find("sm=m1|action=0"), nullptr);
  EXPECT_EQ(m.Lookup(MachinePath("m7").Action(4007).Field("f", "field \"f\"")), (Position{4008, 4}));
}

TEST(PositionTest, JsonAlwaysWritesBothKeys) {
  for (const auto& [pos, want] : std::vector<std::pair<Position, std::string>>{
           {Position{}, R"({"line":0,"col":0})"}, {Position{12, 4}, R"({"line":12,"col":4})"}}) {
    std::string out;
    json::Writer w(&out);
    WritePositionJSON(w, pos);
    EXPECT_EQ(out, want);
  }
  EXPECT_FALSE(Position{}.Known());
  EXPECT_TRUE((Position{1, 0}).Known());
}

Element MakeElement(Position pos, std::string concept_word, std::string name,
                    std::vector<Crumb> path) {
  Element e;
  e.Pos = pos;
  e.Concept = std::move(concept_word);
  e.Name = std::move(name);
  e.Path = std::move(path);
  return e;
}

// state_machines:
//   order:
//     states:
//       open:
//         events:
//           - name: ship
// taxonomy:
//   region: [...]
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Crumb sms{"state_machines", "state_machines", -1};
    const Crumb order{"machine", "order", -1};
    const Crumb states{"states", "states", -1};
    const Crumb open{"state", "open", -1};
    const Crumb events{"events", "events", -1};
    const Crumb ship{"event", "ship", -1};
    const Crumb name{"name", "name", -1};
    index_.Add(MakeElement({1, 1}, "state_machines", "state_machines", {sms}));
    index_.Add(MakeElement({2, 3}, "machine", "order", {sms, order}));
    index_.Add(MakeElement({3, 5}, "states", "states", {sms, order, states}));
    index_.Add(MakeElement({4, 7}, "state", "open", {sms, order, states, open}));
    index_.Add(MakeElement({5, 9}, "events", "events", {sms, order, states, open, events}));
    // An event item and its first key share one position.
    index_.Add(MakeElement({6, 13}, "event", "ship", {sms, order, states, open, events, ship}));
    index_.Add(
        MakeElement({6, 13}, "name", "name", {sms, order, states, open, events, ship, name}));
    index_.Add(MakeElement({7, 1}, "taxonomy", "taxonomy", {{"taxonomy", "taxonomy", -1}}));
    index_.Add(MakeElement({8, 3}, "taxonomy", "region",
                           {{"taxonomy", "taxonomy", -1}, {"taxonomy", "region", -1}}));
  }
  Index index_;
};

TEST_F(IndexTest, ResolveFindsTheGreatestPositionAtOrBeforeTheCursor) {
  struct Case {
    int line, col;
    int want;  // element position in the index; -1 for none
  };
  const std::vector<Case> cases = {
      {0, 0, -1},    // before the first element
      {1, 1, 0},     // exact position
      {2, 2, 0},     // same line, before the element's column
      {2, 80, 1},    // past the element's column
      {6, 13, 5},    // shared position: the first (outer) element
      {6, 20, 5},    //
      {7, 1, 7},     //
      {9999, 1, 8},  // far past the end
  };
  for (const Case& c : cases) {
    const Element* got = index_.Resolve(c.line, c.col);
    if (c.want < 0) {
      EXPECT_EQ(got, nullptr) << c.line << ":" << c.col;
    } else {
      ASSERT_NE(got, nullptr) << c.line << ":" << c.col;
      EXPECT_EQ(got, &index_[c.want]) << c.line << ":" << c.col << " got " << got->Name;
    }
  }
  EXPECT_EQ(Index().Resolve(5, 5), nullptr);
}

TEST_F(IndexTest, MachineStateEventFromCrumbs) {
  struct Case {
    int element;
    std::string machine, state, event;
  };
  const std::vector<Case> cases = {
      {0, "", "", ""},               // above every entity type
      {1, "order", "", ""},          // the entity type itself
      {3, "order", "open", ""},      // a state's State is its own name
      {6, "order", "open", "ship"},  // a key inside an event
      {8, "", "", ""},               // under "taxonomy"
  };
  for (const Case& c : cases) {
    const Element& e = index_[c.element];
    EXPECT_EQ(e.Machine(), c.machine) << c.element;
    EXPECT_EQ(e.State(), c.state) << c.element;
    EXPECT_EQ(e.Event(), c.event) << c.element;
  }
}

TEST(ElementTest, ResolveDetailPicksTheLatestOffsetAtOrBeforeTheByte) {
  Element none;
  DetailHit empty = none.ResolveDetail(100);
  EXPECT_FALSE(empty.Found);
  EXPECT_TRUE(empty.Rows.empty());
  EXPECT_EQ(empty.Active, 0);

  Element e;
  e.Detail = {
      {"a", "1", 0, -1, 10, 13},    // a: 1
      {"b", "{…}", 0, -1, 20, 22},  // b:
      {"c", "x", 1, -1, 26, 29},    //   c: x
      {"", "y", 0, 0, 29, 29},      // an item sharing the previous value's offset
  };
  struct Case {
    int64_t byte;
    int64_t active;
  };
  const std::vector<Case> cases = {
      {0, 0},    // before every row: row 0
      {10, 0},   // on a key
      {12, 0},   // between key and value
      {13, 0},   // on the value
      {21, 1},   //
      {27, 2},   // past the nested key
      {29, 3},   // a tie goes to the later row
      {500, 3},  // past the end
  };
  for (const Case& c : cases) {
    DetailHit hit = e.ResolveDetail(c.byte);
    EXPECT_TRUE(hit.Found);
    EXPECT_EQ(hit.Rows.size(), 4u);
    EXPECT_EQ(hit.Active, c.active) << "byte " << c.byte;
  }
}

}  // namespace
}  // namespace fen::provenance
