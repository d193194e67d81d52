/*
 * Compiles small scenario texts and checks what their handler lists become: groups, selectors,
 * probability rows, message numbers, payload positions and exact error texts. Some tests load a
 * scenario through testutil::Load and inspect the resulting Config, which is still there to read
 * when an issue was reported. Others compare BuildError's message with the full expected string,
 * so a change of wording, prefix or indentation in the loader shows up here. Pair writes the usual
 * two-machine scenario, in which Sender emits to Receiver, and Group picks a converted group out
 * of Receiver's state. Each test builds its own scenario, so their order does not matter.
 */
#include "core/engine/compile/load/handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/compile/load/convert_testutil.h"

namespace fen::load {
namespace {

using model::ValueTypeEnum;

// The error of the build of a scenario, or "".
std::string BuildError(const std::string& text) {
  // The type and name lines are added here, so text holds only further top-level keys, starting at
  // column zero. A text that does not decode gives a fixed string and not "", so it cannot pass
  // for a successful build.
  Resolved res = ResolveSource("type: fenwold_scenario\nname: t\n" + text, "");
  if (!res.Builder) return "does not decode";
  BuildResult b = res.Builder->Build();
  return b.Err ? b.Err.Message() : "";
}

// Sender emits from its one event (the given actions); Receiver accepts in its state r the
// given message groups.
std::string Pair(const std::string& emits, const std::string& groups,
                 const std::string& receiver_fields = "counters: [{name: n}]") {
  // Indentation matters to callers: emits goes inside a flow list, while groups must be list items
  // indented by ten spaces. Receiver comes last and the text ends with its groups, so a caller can
  // append a key at four spaces to extend Receiver, or at column zero to add a top-level section.
  return R"(
taxonomy:
  tier: {distribution: {"1.5": 0.5, gold: 0.5}}
state_machines:
  Sender:
    init_state: s
    reference: [{name: to, entity: Receiver}]
    fields:
      taxonomy: [{name: tier}]
      counters: [{name: n}]
      dimensions: [{name: d}]
    states:
      s:
        events:
          - name: e
            actions: [)" +
         emits + R"(]
  Receiver:
    init_state: r
    fields:
      )" +
         receiver_fields +
         R"(
    states:
      r:
        messages_accepted:
)" + groups;
}

// The i-th group of Receiver's state r, in the order the list was written. The at() call throws
// when the list failed to convert and left no groups.
const model::MessagesAccepted& Group(const LoadResult& r, size_t i = 0) {
  return r.Config->GetStateMachine("Receiver")->GetState("r")->MessagesAccepted.at(i);
}

// Zed is declared before Abe so that declared order differs from alphabetical order; a walk sorted
// by name would number only_abe before only_zed and fail the test.
TEST(HandlersTest, GroupsSelectorsRowsAndNumbering) {
  LoadResult r = testutil::Load(R"(
state_machines:
  Zed:
    init_state: s
    messages_accepted:
      - message: only_zed
        handlers: [{name: h}]
    states:
      s:
        events:
          - name: e
            actions: [{type: emit_message, target: sender, message: sent}]
        messages_accepted:
          - message: both
            decision: stochastic
            handlers: [{name: a}, {name: b}]
          - message: rows
            decision: stochastic
            handlers: [{name: a}, {name: b}]
            probabilities: [[2, 2]]
  Abe:
    init_state: s
    states:
      s:
        messages_accepted:
          - message: only_abe
            handlers: [{name: h, actions: [{type: transition, state: s}]}]
    messages_accepted:
      - message: both
        handlers: [{name: whole_type}]
)");
  // The event's target: sender is refused by the build's later cross-check only.
  ASSERT_EQ(testutil::OnlyIssue(r),
            "handler-only field validation found 1 error(s):\n  machine \"Zed\", state \"s\", "
            "event \"e\": target: sender is only valid in handler actions");
  // The cross-check's issue does not keep the converted groups out of the Config, so they can be
  // read below.
  const model::Config& cfg = *r.Config;
  // Event messages first; then the handler pass in declared order (Zed before Abe), each
  // type's own groups before its states'.
  EXPECT_EQ(cfg.MessageNames,
            (std::vector<std::string>{"sent", "only_zed", "both", "rows", "only_abe"}));
  const model::StateMachine& zed = *cfg.GetStateMachine("Zed");
  ASSERT_EQ(zed.MessagesAccepted.size(), 1u);
  EXPECT_EQ(zed.MessagesAccepted[0].SelectorKind, model::SelectorKind::kFirstValidWins);
  const std::vector<model::MessagesAccepted>& st = zed.GetState("s")->MessagesAccepted;
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].SelectorKind, model::SelectorKind::kStaylessProbabilistic);
  // A stochastic group written without probabilities keeps its row table empty; no equal shares
  // are filled in at this point.
  EXPECT_EQ(st[0].Probabilities.Rows.size(), 0);
  EXPECT_EQ(st[0].Handlers[1].Name, "b");
  // The message "both" is third in MessageNames, hence index 2. Abe handles it again later and
  // gets no second entry in the list.
  EXPECT_EQ(st[0].Handlers[1].MessageIdx, model::MessageIdx(2));
  ASSERT_EQ(st[1].Probabilities.Rows.size(), 1);
  // Rows are normalised by their sum: 2 and 2 add up to 4, so each handler gets 2 / 4 = 0.5, while
  // Authored keeps the 2 that was written.
  EXPECT_EQ(st[1].Probabilities.Rows[0][0], 0.5);
  EXPECT_EQ(st[1].Probabilities.Authored.at(0)[0], 2.0);
  // The state's group and the type's group of one message both exist.
  const model::StateMachine& abe = *cfg.GetStateMachine("Abe");
  EXPECT_EQ(abe.MessagesAccepted.at(0).Message, "both");
  EXPECT_EQ(abe.GetState("s")->MessagesAccepted.at(0).Handlers.at(0).Actions.at(0).StateIdx,
            model::MachineStateIdx{0});
}

// Each case breaks one rule in Receiver's list and expects the whole error text. The prefix shows
// the path of the failure: the build step, the count of failed texts, then machine and state, and
// from there the message and handler once they are known.
TEST(HandlersTest, ConversionProblems) {
  const std::string both =
      "converting handlers: handler conversion found 1 error(s):\n  machine \"Receiver\", "
      "state \"r\"";
  struct Case {
    std::string name;
    std::string groups;
    std::string want;
  };
  // The rows follow the order of conversion: group, handler, selector, condition and action, and
  // last the linking, which runs only on lists that converted. In "small row" the weights 0.1 and
  // 0.1 sum to 0.2, below the 0.5 minimum. The linking row counts 2 errors over three lines,
  // because the two problems of handler b are joined into one text.
  const Case cases[] = {
      {"no message", "          - {handlers: [{name: h}]}\n",
       both + ", messages_accepted[0]: message name is required"},
      // A null group is refused at its position, and takes the list's other groups with it.
      {"null group", "          - {message: m, handlers: [{name: h}]}\n          - ~\n",
       both + ", messages_accepted[1]: message name is required"},
      // A null entry is refused like a handler without a name.
      {"null handler", "          - message: m\n            handlers:\n              -\n",
       both + ", message \"m\", handler[0]: handler name is required"},
      {"unnamed second handler", "          - {message: m, handlers: [{name: a}, {}]}\n",
       both + ", message \"m\", handler[1]: handler name is required"},
      {"decision", "          - {message: m, decision: sometimes, handlers: [{name: a}]}\n",
       both + ", message \"m\": invalid decision \"sometimes\""},
      {"small row",
       "          - {message: m, decision: stochastic, handlers: [{name: a}, {name: "
       "b}], probabilities: [[0.1, 0.1]]}\n",
       both + ", message \"m\": handler probability row 0 sums to 0.2 (must be >= 0.5)"},
      {"condition",
       "          - {message: m, handlers: [{name: a, conditions: [{field: x, "
       "operator: is}]}]}\n",
       both + ", message \"m\", handler \"a\": condition on field \"x\": unsupported value type in "
              "condition for: x"},
      {"unregistered key",
       "          - {message: m, handlers: [{name: a, actions: [{type: "
       "update, field: n, value_from_payload: k}]}]}\n",
       both + ", message \"m\", handler \"a\": value_from_payload references unregistered "
              "payload key \"k\" for message \"m\""},
      // Linking: each handler that fails is one text.
      {"two handlers fail to link",
       "          - message: m\n            handlers:\n"
       "              - {name: a, actions: [{type: transition, state: nowhere}]}\n"
       "              - {name: b, actions: [{type: set_reference, reference: x, entity: Y}]}\n",
       "converting handlers: handler conversion found 2 error(s):\n  machine \"Receiver\", state "
       "\"r\", message \"m\", handler \"a\": transition references unknown state \"nowhere\"\n  "
       "machine \"Receiver\", state \"r\", message \"m\", handler \"b\": set_reference references "
       "unknown reference slot \"x\"\n  machine \"Receiver\", state \"r\", message \"m\", handler "
       "\"b\": set_reference references unknown entity type \"Y\""},
  };
  // Sender emits only "other" here, so no emit site registers a payload key for m; that is what
  // makes key k unregistered in its case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildError(Pair("{type: emit_message, target: to, message: other}", c.groups)),
              c.want);
  }
}

// The text appended to Pair's result adds a list for the whole type to Receiver, next to the one
// of state r. The two lists fail or convert separately: the type's list is refused and ends up
// empty, while the state's group keeps its handler.
TEST(HandlersTest, FailingListLosesItsGroupsOnly) {
  LoadResult r = testutil::Load(Pair("{type: emit_message, target: to, message: ok}",
                                     "          - {message: ok, handlers: [{name: a}]}\n") +
                                "    messages_accepted:\n      - {message: '', handlers: []}\n");
  ASSERT_EQ(r.Issues.size(), 1u);
  EXPECT_EQ(r.Issues[0].Message,
            "converting handlers: handler conversion found 1 error(s):\n  machine \"Receiver\", "
            "messages_accepted[0]: message name is required");
  EXPECT_TRUE(r.Config->GetStateMachine("Receiver")->MessagesAccepted.empty());
  EXPECT_EQ(Group(r).Handlers.size(), 1u);
}

// Payload conditions can be typed only after the emit sites have fixed the kind of each key, so
// every good case runs a full load. The same handler also updates a field from the payload, which
// checks that conditions and actions use the same key positions.
TEST(HandlersTest, PayloadConditionsAndSlots) {
  struct Case {
    std::string name;
    std::string cond;
    ValueTypeEnum type;
    int64_t i = 0;
    double f = 0;
  };
  // The keys take positions in the order t, q, w, so t is 0, q is 1 and w is 2. They cover three
  // kinds: a taxonomy value, a number and a dimension.
  const std::string emits =
      "{type: emit_message, target: to, message: m, payload: {t: {taxonomy: tier, value: 1.5}, "
      "q: 2, w: self.d}}";
  const Case cases[] = {
      // Taxonomy values are matched as written: 1.5 is the value "1.5".
      {"taxonomy value as written", "{value_from_payload: t, operator: is, value: 1.5}",
       ValueTypeEnum::kInt, 0},
      {"numeric int", "{value_from_payload: q, operator: atLeast, value: 2}", ValueTypeEnum::kInt,
       2, 2.0},
      {"numeric whole float", "{value_from_payload: q, operator: is, value: 2.0}",
       ValueTypeEnum::kInt, 2, 2.0},
      {"numeric fraction", "{value_from_payload: q, operator: atMost, value: 2.5}",
       ValueTypeEnum::kFloat, 2, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = testutil::Load(
        Pair(emits, "          - {message: m, handlers: [{name: a, conditions: [" + c.cond +
                        "], actions: [{type: update, field: n, value_from_payload: q}]}]}\n"));
    ASSERT_EQ(testutil::OnlyIssue(r), "");
    const model::Handler& h = Group(r).Handlers.at(0);
    const model::Condition& got = h.Conditions.at(0);
    EXPECT_EQ(got.ValueType, c.type);
    // For the taxonomy case IntValue is the position of the value in tier, and "1.5" is declared
    // first, so it is 0. For numbers both forms are filled: 2.5 gives IntValue 2 and FloatValue
    // 2.5, and ValueType tells which one counts.
    EXPECT_EQ(got.IntValue, c.i);
    EXPECT_EQ(got.FloatValue, c.f);
    // The key's position is derived from the condition's text: conditions on t expect 0, the
    // others read q and expect 1.
    EXPECT_EQ(got.PayloadIdx.value(), c.cond.find("payload: t") != std::string::npos ? 0 : 1);
    EXPECT_EQ(h.Actions.at(0).PayloadIdx, model::PayloadSlotIdx{1});
    // An action that reads the payload carries the key's position and no literal value.
    EXPECT_TRUE(model::IsNone(h.Actions.at(0).Value));
  }

  struct Bad {
    std::string name;
    std::string cond;
    std::string want;
  };
  // Categorical and dimension keys allow only equality tests, while a numeric key refuses just the
  // operators it does not know. The value 1.50 fails because matching goes by the written text,
  // and "1.50" differs from "1.5" although the numbers are equal.
  const Bad bad[] = {
      {"categorical operator", "{value_from_payload: t, operator: atLeast, value: gold}",
       "value_from_payload condition on categorical key \"t\" (dimension \"tier\") supports only "
       "is/is_not, got \"atLeast\""},
      {"unknown value", "{value_from_payload: t, operator: is, value: 1.50}",
       "value_from_payload condition: dimension \"tier\" has no value \"1.50\""},
      {"dimension operator", "{value_from_payload: w, operator: atMost, value: x}",
       "value_from_payload condition on dimension key \"w\" supports only is/is_not, got "
       "\"atMost\""},
      {"numeric operator", "{value_from_payload: q, operator: over, value: 1}",
       "value_from_payload condition on numeric key \"q\": unsupported operator \"over\""},
      {"key no emit site fills", "{value_from_payload: z, operator: is, value: 1}",
       "value_from_payload condition references unregistered payload key \"z\" for message "
       "\"m\""},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    // These errors come from the later typing step and not from list conversion, so they carry no
    // "converting handlers" prefix and no machine or state.
    EXPECT_EQ(BuildError(Pair(emits, "          - {message: m, handlers: [{name: a, conditions: [" +
                                         c.cond + "]}]}\n")),
              c.want);
  }
  // A key only a payload bracket reads is registered but never typed.
  EXPECT_EQ(
      BuildError(Pair("{type: emit_message, target: to, message: m}",
                      "          - {message: m, handlers: [{name: a, conditions: [{field: "
                      "'stock[payload.slot]', operator: is, value: 0}, {value_from_payload: slot, "
                      "operator: "
                      "is, value: 1}]}]}\n",
                      "families: [{name: stock, family: bins}]") +
                 "catalog:\n  bins: [{name: x}]\n"),
      "value_from_payload condition references payload key \"slot\" for message \"m\", but no "
      "emit_message site ever populates it (the condition could never match)");
}

// Shop declares no handlers, so whatever group it has must come from rewriting Order's
// update_reference into a message that Shop handles.
TEST(HandlersTest, DesugaredHandlersAreSynthetic) {
  LoadResult r = testutil::Load(R"(
state_machines:
  Order:
    init_state: open
    reference: [{name: store, entity: Shop}]
    states:
      open:
        events:
          - name: tag
            actions: [{type: update_reference, target: store, field: sold, value: 2}]
  Shop:
    init_state: s
    fields:
      counters: [{name: sold}]
    states: {s: {terminal: true}}
)");
  ASSERT_EQ(testutil::OnlyIssue(r), "");
  const model::StateMachine& shop = *r.Config->GetStateMachine("Shop");
  // The generated group belongs to the type as a whole, so it sits on the machine and not on its
  // state s.
  ASSERT_EQ(shop.MessagesAccepted.size(), 1u);
  const model::MessagesAccepted& g = shop.MessagesAccepted[0];
  EXPECT_TRUE(g.Synthetic);
  ASSERT_EQ(g.Handlers.size(), 1u);
  EXPECT_TRUE(g.Handlers[0].Synthetic);
  // The value 2 travels in the message, and the handler's action reads it back from the first
  // payload position.
  EXPECT_EQ(g.Handlers[0].Actions.at(0).PayloadIdx, model::PayloadSlotIdx{0});
  // The relation of the rewritten action is an update of a reference.
  ASSERT_FALSE(r.Config->Plan.Relations.empty());
  // The flag is needed because the checks inside the loop would pass unnoticed if no relation of
  // this kind existed.
  bool found = false;
  for (const model::Relation& rel : r.Config->Plan.Relations) {
    if (rel.Kind == model::RelationKind::kUpdateReference) {
      found = true;
      EXPECT_EQ(rel.TargetEntity, "Shop");
      EXPECT_EQ(rel.Value, "2");
    }
  }
  EXPECT_TRUE(found);
  // The reference update ties the two types together, so they share one partition instead of
  // getting one each.
  EXPECT_EQ(r.Config->Plan.Partitions, (std::vector<std::vector<model::EntityTypeIdx>>{
                                           {model::EntityTypeIdx{0}, model::EntityTypeIdx{1}}}));
  EXPECT_EQ(r.Config->Plan.SeedTypes, (std::vector<std::string>{"Order", "Shop"}));
}

}  // namespace
}  // namespace fen::load
