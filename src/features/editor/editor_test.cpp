/*
 * Checks hover, outline and slot lookup against one sample scenario read from disk. Most cursor
 * positions are not hard-coded: Find searches the text for a piece of it and returns line, column
 * and byte, which are then used with that same text. Edits to the sample can therefore move lines,
 * but a searched piece must stay present and its first occurrence must stay the intended one. Some
 * cases change the text in memory to reach input that does not build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "core/engine/compile/compile.h"
#include "core/engine/compile/load/capture.h"
#include "features/editor/hover.h"
#include "features/editor/outline.h"
#include "features/editor/slots.h"

namespace fen::editor {
namespace {

// The path is relative, so the tests have to run from the directory that holds testdata. A file
// that cannot be opened yields an empty string, which shows up as failures in Find.
std::string Fixture() {
  std::ifstream in("testdata/shop.yaml");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The 1-based line and column of the first `needle` in text, moved `offset` characters on
// (the fixture is ASCII), with its byte offset.
struct At {
  int64_t line = 0, col = 0, byte = 0;
};
// Records a missing needle as a failure but still returns a position, since EXPECT does not leave
// the function; later failures of that case then mean nothing by themselves.
At Find(const std::string& text, const std::string& needle, int64_t offset = 0) {
  const size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  const size_t byte = at + static_cast<size_t>(offset);
  const size_t line_start = text.rfind('\n', byte == 0 ? 0 : byte - 1);
  const size_t start = line_start == std::string::npos ? 0 : line_start + 1;
  At a;
  a.line = 1 + static_cast<int64_t>(std::count(
                   text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
  a.col = static_cast<int64_t>(byte - start) + 1;
  a.byte = static_cast<int64_t>(byte);
  return a;
}

TargetDescription HoverAt(const std::string& text, const At& a) {
  return ResolveEditContext(load::NewSourceBuffer(text, ""), a.line, a.col, a.byte).Target;
}

std::shared_ptr<const load::ScenarioModel> View(const std::string& text) {
  auto v = compile::Model(text, "", compile::ModelFormAuthored);
  EXPECT_TRUE(v.has_value());
  return v ? *v : nullptr;
}

TEST(EditorTest, HoverTitlesAndDetails) {
  const std::string text = Fixture();
  struct Case {
    std::string needle;
    int64_t offset;
    std::string title, detail;
  };
  // An offset of 2 steps over "- " and 1 over "{", so that the cursor lies on a key inside the
  // item. The three states cover the branches of Detail: an event count, a description that
  // replaces the count, and the terminal prefix.
  const Case cases[] = {
      {"Customer:", 0, "State machine \"Customer\"", "3 states, 5 fields"},
      {"init_state: browsing", 0, "Init state", "\u2192 state browsing"},
      {"browsing:", 0, "State \"browsing\"", "1 event"},
      {"done:\n        description", 0, "State \"done\"", "finished shopping"},
      {"gone:", 0, "State \"gone\"", "terminal; 0 events"},
      {"- name: buy", 2, "Event \"buy\"", "1 condition, 3 actions"},
      {"- field: visits", 2, "Condition 0", "condition 0 of event \"buy\""},
      {"- type: transition\n                state: done", 2, "Action 1",
       "action 1 of event \"buy\""},
      {"{name: order", 1, "Reference \"order\"", "\u2192 entity Order"},
      {"- name: visits", 2, "Field \"visits\"", "field of machine Customer (counter)"},
      {"metadata:", 0, "Scenario metadata", ""},
      {"name: shop", 0, "Name", ""},
  };
  for (const Case& c : cases) {
    const TargetDescription t = HoverAt(text, Find(text, c.needle, c.offset));
    EXPECT_TRUE(t.Found) << c.needle;
    EXPECT_EQ(t.Title, c.title) << c.needle;
    EXPECT_EQ(t.Detail, c.detail) << c.needle;
  }

  const TargetDescription machine = HoverAt(text, Find(text, "Customer:"));
  EXPECT_EQ(machine.ConceptLabel, "state machine");
  EXPECT_EQ(machine.Concept, "machine");
  ASSERT_EQ(machine.Breadcrumbs.size(), 2u);
  EXPECT_EQ(machine.Breadcrumbs[1], (Breadcrumb{"state machine", "machine", "Customer", -1}));
  const TargetDescription action = HoverAt(text, Find(text, "- type: update", 2));
  ASSERT_FALSE(action.Breadcrumbs.empty());
  EXPECT_EQ(action.Breadcrumbs.back().Label, "[0]");  // an unnamed list item
  EXPECT_EQ(action.Index, 0);
}

TEST(EditorTest, HoverOnTextsThatDoNotBuild) {
  const std::string text = Fixture();
  // An unresolved reference target: the slot is still described.
  const std::string unresolved = text.substr(0, text.find("entity: Order}")) + "entity: Nowhere}" +
                                 text.substr(text.find("entity: Order}") + 14);
  // The 14 above is the length of "entity: Order}", so the copy resumes right after the replaced
  // target. With no machine behind the slot, Detail falls back to the machine that owns it.
  EXPECT_EQ(HoverAt(unresolved, Find(unresolved, "{name: order", 1)).Detail,
            "reference slot of machine Customer");
  // An undeclared key: titles and breadcrumbs, no details.
  const std::string undeclared = "_hidden: 1\n" + text;
  // The added first line moves everything down by one, so the position is searched in the changed
  // text. The title comes from the source index, which still exists, while Detail has no
  // configuration to read.
  const TargetDescription m = HoverAt(undeclared, Find(undeclared, "Customer:"));
  EXPECT_EQ(m.Title, "State machine \"Customer\"");
  EXPECT_EQ(m.Detail, "");
  EXPECT_EQ(m.Breadcrumbs.size(), 2u);
  // A concept word that does not begin with a letter keeps its first character.
  EXPECT_EQ(HoverAt(undeclared, At{1, 1, 0}).Title, "_hidden");
  // Before the first element, and in a text that is no YAML: nothing.
  const std::string commented = "# a comment\n\n" + text;
  EXPECT_FALSE(HoverAt(commented, At{1, 1, 0}).Found);
  const TargetDescription none = HoverAt("a: [\n  b: {\n", At{1, 1, 0});
  EXPECT_FALSE(none.Found);
  // -1 keeps "nothing found" apart from the first item of a list, whose index is 0.
  EXPECT_EQ(none.Index, -1);
  EXPECT_TRUE(none.Title.empty());
}

TEST(EditorTest, Outline) {
  const std::string text = Fixture();
  // The view is a temporary that is released at the end of this statement; the symbols stay usable
  // because they hold their own copies of the names.
  const std::vector<ScenarioSymbol> symbols = DocumentSymbols(View(text).get());
  ASSERT_EQ(symbols.size(), 2u);
  const ScenarioSymbol& c = symbols[0];
  EXPECT_EQ(c.Name, "Customer");
  EXPECT_EQ(c.Kind, "machine");
  EXPECT_EQ(c.Line, Find(text, "Customer:").line);
  // Two characters of indentation, with columns counted from 1.
  EXPECT_EQ(c.Col, 3);
  std::vector<std::pair<std::string, std::string>> kids;
  for (const ScenarioSymbol& k : c.Children) kids.emplace_back(k.Name, k.Kind);
  // Fields before states, though the text declares the states first.
  const std::vector<std::pair<std::string, std::string>> want = {{"visits", "field"},
                                                                 {"pic", "field"},
                                                                 {"browsing", "state"},
                                                                 {"done", "state"},
                                                                 {"gone", "state"}};
  EXPECT_EQ(kids, want);
  ASSERT_EQ(c.Children[2].Children.size(), 1u);
  // The needle is the bare name, so the expected position is that of the value after the key, not
  // of the dash that opens the item.
  const At buy = Find(text, "buy\n");
  EXPECT_EQ(c.Children[2].Children[0], (ScenarioSymbol{"buy", "event", buy.line, buy.col, {}}));
  EXPECT_TRUE(c.Children[4].Children.empty());  // a state without events

  EXPECT_TRUE(DocumentSymbols(nullptr).empty());
  load::ScenarioModel bare;
  bare.Entities.push_back(load::ModelEntity{});
  bare.Entities.back().Name = "Lonely";  // no fields, no states, no position
  const std::vector<ScenarioSymbol> one = DocumentSymbols(&bare);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (ScenarioSymbol{"Lonely", "machine", 0, 0, {}}));
}

TEST(EditorTest, SlotsCandidatesAndDefinitions) {
  const std::string text = Fixture();
  const auto view = View(text);
  const load::SourceBuffer buf = load::NewSourceBuffer(text, "");
  auto slotAt = [&](const std::string& needle, int64_t offset) {
    const At a = Find(text, needle, offset);
    return ResolveSlotAt(buf, a.line, a.col, a.byte);
  };
  auto labels = [](const std::vector<CompletionItem>& items) {
    std::vector<std::string> out;
    for (const CompletionItem& i : items) out.push_back(i.Label);
    return out;
  };
  using Words = std::vector<std::string>;

  // Offset 8 is the second letter of "done", as "state: " takes 7 characters: a cursor inside a
  // word still gives the whole value.
  const Slot state = slotAt("state: done", 8);
  EXPECT_EQ(state, (Slot{"state", "Customer", "done"}));
  const auto states = CandidatesForSlot(state.Kind, state.Machine, state.Value, view.get());
  // All states are offered although the slot already holds "done": the value does not narrow the
  // list.
  EXPECT_EQ(labels(states), (Words{"browsing", "done", "gone"}));
  EXPECT_EQ(states[0], (CompletionItem{"browsing", "state", "state of Customer"}));
  EXPECT_EQ(DefinitionForSlot(state.Kind, state.Machine, state.Value, view.get()),
            (Definition{Find(text, "done:\n").line, 7, true}));

  struct Case {
    std::string needle;
    int64_t offset;
    Slot want;
    Words candidates;
  };
  // The two "type: update" rows put the cursor on the key and on the value and expect the same
  // slot. The two "operator" rows share a key, but only the first sits in an action, which selects
  // a different word list. The last two rows have keys that name no slot, so the kind and the list
  // are both empty.
  const Case cases[] = {
      {"type: update",
       0,
       {"actiontype", "", ""},
       {"transition", "update", "new_entity", "set_reference", "emit_message", "set_next_wake",
        "for_each", "aggregate", "passivate"}},
      {"type: update",
       7,
       {"actiontype", "", ""},
       {"transition", "update", "new_entity", "set_reference", "emit_message", "set_next_wake",
        "for_each", "aggregate", "passivate"}},
      {"operator: add", 10, {"update_operator", "", ""}, {"set", "add", "subtract"}},
      {"operator: atLeast",
       10,
       {"condition_operator", "", ""},
       {"is", "is_not", "atLeast", "atMost"}},
      {"func: asset",
       6,
       {"func", "", ""},
       {"default", "random", "faker", "inherit", "from_catalog", "asset"}},
      {"album: pics", 7, {"album", "", ""}, {"art", "pics"}},
      {"target: order", 8, {"reference", "Customer", "order"}, {"order"}},
      {"message: placed", 9, {"message", "Customer", "placed"}, {"buy", "placed"}},
      {"entity: Order", 8, {"entity", "", "Order"}, {"Customer", "Order"}},
      {"name: buy", 6, {}, {}},
      {"value: 1", 7, {}, {}},
  };
  for (const Case& c : cases) {
    const Slot s = slotAt(c.needle, c.offset);
    EXPECT_EQ(s, c.want) << c.needle;
    EXPECT_EQ(labels(CandidatesForSlot(s.Kind, s.Machine, s.Value, view.get())), c.candidates)
        << c.needle;
  }
  const auto funcs = CandidatesForSlot("func", "", "", view.get());
  EXPECT_EQ(funcs[3].Detail, "same-name non-catalog field through a reference (K4)");
  EXPECT_EQ(funcs[0].Detail, "field strategy");

  // Definitions: entity types and fields have one; messages and reference slots never do.
  EXPECT_EQ(DefinitionForSlot("entity", "", "Order", view.get()),
            (Definition{Find(text, "Order:").line, 3, true}));
  // Offset 8 skips "- name: ", so the definition points at the field's name and not at the start
  // of the item.
  EXPECT_EQ(DefinitionForSlot("field", "Customer", "visits", view.get()),
            (Definition{Find(text, "- name: visits", 8).line, Find(text, "- name: visits", 8).col,
                        true}));
  EXPECT_FALSE(DefinitionForSlot("message", "Customer", "placed", view.get()).Found);
  EXPECT_FALSE(DefinitionForSlot("reference", "Customer", "order", view.get()).Found);
  EXPECT_FALSE(DefinitionForSlot("state", "Customer", "nowhere", view.get()).Found);
  EXPECT_FALSE(DefinitionForSlot("state", "Customer", "done", nullptr).Found);

  // A type that the view does not have, an album without a view, and a text that is no YAML.
  EXPECT_TRUE(CandidatesForSlot("state", "Nobody", "", view.get()).empty());
  EXPECT_TRUE(CandidatesForSlot("album", "", "", nullptr).empty());
  // Fixed word lists need no view, while names of entity types do.
  EXPECT_EQ(labels(CandidatesForSlot("actiontype", "", "", nullptr)).size(), 9u);
  EXPECT_TRUE(CandidatesForSlot("entity", "", "", nullptr).empty());
  EXPECT_EQ(ResolveSlotAt(load::NewSourceBuffer("a: [\n", ""), 1, 1, 0), Slot{});
}

}  // namespace
}  // namespace fen::editor
