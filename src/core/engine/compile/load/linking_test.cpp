/*
 * Compiles small scenarios given as text and checks what reference linking leaves behind: the
 * messages, in order, and the indices written into the Config. Most cases go through
 * testutil::Load, whose result carries Issues, the Config and the unresolved keys together, so one
 * scenario can show both a failed name and its resolved neighbours. Expected message lists are
 * compared whole, so an extra, missing or reordered finding fails the test. Expected indices
 * follow declaration order in the scenario text, so reordering entity types, slots, states or
 * fields there changes the numbers asserted below it. The casing rule is tested on its own,
 * against a plain list of names.
 */
#include "core/engine/compile/load/linking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/compile/load/convert_testutil.h"
#include "core/engine/compile/load/desugar.h"

namespace fen::load {
namespace {

// The messages of a compile's issues, in order.
std::vector<std::string> Messages(const LoadResult& r) {
  std::vector<std::string> out;
  // Keeps the recorded order, since callers compare the whole vector and so pin the order of the
  // findings as well as their wording.
  for (const issue::ValidationIssue& i : r.Issues) out.push_back(i.Message);
  return out;
}

// The joined error text of a build of the scenario ("" on success).
std::string BuildError(const std::string& text) {
  // The two header lines are added here so that callers write only the body of the scenario.
  Resolved res = ResolveSource("type: fenwold_scenario\nname: t\n" + text, "");
  // A text that fails to decode has no Builder. Returning a non-empty string keeps that case from
  // passing for the "" that means success.
  if (!res.Builder) return "does not decode";
  BuildResult b = res.Builder->Build();
  return b.Err ? b.Err.Message() : "";
}

// One action names a slot its machine lacks, while every other name in the scenario resolves. This
// shows that a finding neither stops the linking of the same action's other names nor keeps the
// Config from being returned.
TEST(LinkReferencesTest, ResolvedIndicesAndNoErrorWhenClean) {
  LoadResult r = testutil::Load(R"(
state_machines:
  CustomerAccount:
    init_state: active
    fields:
      counters: [{name: zone}]
    states:
      active:
        events:
          - name: open
            actions:
              - {type: new_entity, entity: Order Item, state: placed, bind: it,
                 references: {owner: self, peer: {bound: it, source: self}}}
              - type: set_reference
                reference: last
                entity: Order Item
                match_field: zone
                match_state: placed
  Order Item:
    init_state: placed
    reference: [customer_account, {name: owner, entity: CustomerAccount}, {name: peer, entity: Order Item}]
    fields:
      counters: [{name: zone}]
    collections: [{name: none_here, entity: CustomerAccount}]
    states:
      placed:
        terminal: true
)");
  // CustomerAccount's set_reference names a slot it lacks: the only finding.
  EXPECT_EQ(Messages(r), (std::vector<std::string>{
                             "set_reference references unknown reference slot \"last\" in state "
                             "'active' of machine 'CustomerAccount'"}));
  const model::Config& cfg = *r.Config;
  const model::StateMachine& item = *cfg.GetStateMachine("Order Item");
  // The slot gives only a name, so its type comes from the casing rule: customer_account,
  // Customer_account and Customer Account match nothing, then CustomerAccount does. It is declared
  // first, hence index 0.
  EXPECT_EQ(item.ReferenceSlots[0].EntityIdx,
            model::EntityTypeIdx{0});  // customer_account by casing
  EXPECT_EQ(item.ReferenceSlots[1].EntityIdx, model::EntityTypeIdx{0});
  EXPECT_EQ(item.ReferenceSlots[2].EntityIdx, model::EntityTypeIdx{1});
  // The allowed types are a list, so a collection with a single entity gives a list of one.
  EXPECT_EQ(item.CollectionSlots[0].AllowedEntityIdxs,
            std::vector<model::EntityTypeIdx>{model::EntityTypeIdx{0}});
  // Stops the test here on null, because the next check dereferences the pointer.
  ASSERT_NE(item.InitState, nullptr);
  EXPECT_EQ(item.InitState->Name, "placed");

  const model::Event& ev = cfg.GetStateMachine("CustomerAccount")->GetState("active")->Events[0];
  const model::Action& spawn = ev.Actions[0];
  // Order Item is the second entity type declared, so its index is 1.
  EXPECT_EQ(spawn.EntityIdx, model::EntityTypeIdx{1});
  // The state index counts within the created type, not within the machine that runs the action.
  EXPECT_EQ(spawn.StateIdx, model::MachineStateIdx{0});
  // The keys are slot positions on Order Item: customer_account is 0 and not wired here, owner is
  // 1 and peer is 2. The size is asserted first because at() throws on a missing key.
  ASSERT_EQ(spawn.References.size(), 2u);
  EXPECT_TRUE(spawn.References.at(model::ReferenceSlotIdx{1}).SourceIsSelf);  // owner
  EXPECT_EQ(spawn.References.at(model::ReferenceSlotIdx{2}).BoundName,
            "it");  // bound wins over source
  EXPECT_FALSE(spawn.References.at(model::ReferenceSlotIdx{2}).SourceIsSelf);
  const model::Action& set = ev.Actions[1];
  // The slot "last" does not exist, so its index stays at -1, yet the entity, match field and
  // match state of the same action are still filled in below.
  EXPECT_EQ(set.ReferenceIdx, model::ReferenceSlotIdx{-1});
  EXPECT_EQ(set.EntityIdx, model::EntityTypeIdx{1});
  // Declared fields do not start at 0 here: zone, the first counter on both machines, has index 3.
  EXPECT_EQ(set.MatchField, model::FieldIdx(3));
  EXPECT_EQ(set.MatchStateIdx, model::MachineStateIdx{0});
  // The key goes down to the event and no further, so it does not tell which of the event's
  // actions failed.
  EXPECT_TRUE(r.unresolvedKeys.contains("sm=CustomerAccount|state=active|event=open"));

  // Without findings there is no error at all.
  EXPECT_EQ(BuildError(R"(
state_machines:
  A:
    init_state: s
    states: {s: {terminal: true}}
)"),
            "");
}

// Calls resolveNameByCasing directly with a lookup of its own, so no scenario or Config is needed.
// Each row is decided by the first candidate spelling that exists.
TEST(LinkReferencesTest, CasingRule) {
  struct Case {
    std::string slot;
    std::string want;  // "" for no match
  };
  // Holds both CustomerAccount and Customer Account, so the result for customer_account depends on
  // which spelling is tried first.
  const std::vector<std::string> types = {"CustomerAccount", "Customer Account", "Order_item",
                                          "customer"};
  auto exists = [&types](std::string_view n) {
    return std::find(types.begin(), types.end(), n) != types.end();
  };
  // For "CUSTOMER" every candidate keeps its capitals, so the existing "customer" is not found.
  // For "  order_item  " the text as given fails, then title case trims it and yields
  // "Order_item".
  const Case cases[] = {
      {"customer", "customer"},                  // as given first
      {"order_item", "Order_item"},              // title case
      {"customer_account", "Customer Account"},  // underscores as spaces beats joined
      {"CUSTOMER", ""},                          // capitals are not lowered
      {"  order_item  ", "Order_item"},          // outer white space dropped by title case
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveNameByCasing(c.slot, exists), c.want) << c.slot;
  }
  // Only the joined spelling exists here, so the last candidate is reached. With the list above,
  // the spaced form would have matched before it.
  EXPECT_EQ(resolveNameByCasing("customer_account",
                                [](std::string_view n) { return n == "CustomerAccount"; }),
            "CustomerAccount");
}

// Puts many kinds of bad name into one machine to pin the order of findings: reference slots,
// collection slots, the initial state, then the actions as listed. Within the slots, declared
// order holds, and a repeated child type is reported against the first slot that claimed it, so
// "third" is paired with "lines" and not with "again".
TEST(LinkReferencesTest, FindingsInPassOrderAtTheirLines) {
  LoadResult r = testutil::Load(R"(
state_machines:
  Order:
    init_state: opn
    reference:
      - buyer
      - {name: store, entity: shop}
    collections:
      - {name: lines, entity: Line}
      - {name: again, entity: Line}
      - {name: third, entity: Line}
      - {name: ghosts, entity: Ghost}
      - {name: blank}
    fields:
      counters: [{name: total}]
      dimensions: [{name: label}]
    states:
      open:
        events:
          - name: ship
            actions:
              - {type: transition, state: shiped}
              - {type: new_entity, entity: Parcel, state: x, references: {a: self}}
              - {type: new_entity, entity: Line, state: nowhere}
              - {type: for_each, collection: ghosts, message: m}
              - {type: for_each, collection: absent, message: m}
              - {type: aggregate, collection: lines, operator: sum, field: total}
              - {type: aggregate, collection: lines, operator: sum, field: total, child_field: nope}
              - {type: aggregate, collection: lines, operator: max, field: label, child_field: name}
              - {type: aggregate, collection: lines, operator: sum, field: total, child_field: weight}
              - {type: aggregate, collection: lines, operator: count}
              - {type: aggregate, collection: lines, operator: count, field: label}
  Line:
    init_state: s
    fields:
      measures: [{name: weight}]
      dimensions: [{name: name}]
    states: {s: {terminal: true}}
)");
  // Findings on collection actions and references blocks begin with this context. Those on
  // transition targets and on a new_entity's type or state name their place at the end of the
  // message instead.
  const std::string ctx = "machine \"Order\", state \"open\", event \"ship\": ";
  // One action can give two findings: the max over "name" into "label" fails for the child field
  // first, then for the target. The last action gives none, since count needs no child_field and a
  // non-numeric target draws no message.
  EXPECT_EQ(
      Messages(r),
      (std::vector<std::string>{
          "reference \"buyer\" on machine \"Order\": cannot resolve entity type",
          "reference \"store\" on machine \"Order\": entity type \"shop\" not found",
          "collections \"lines\" and \"again\" on machine \"Order\" both target child type "
          "\"Line\"; a child type may map to at most one collection slot per parent",
          "collections \"lines\" and \"third\" on machine \"Order\" both target child type "
          "\"Line\"; a child type may map to at most one collection slot per parent",
          "collection \"ghosts\" on machine \"Order\": entity type \"Ghost\" not found",
          "collection \"blank\" on machine \"Order\": missing entity type",
          "InitState 'opn' not found in states for StateMachine 'Order'",
          "transition references unknown state 'shiped' in state 'open' of machine 'Order'",
          // An unknown type: its state and references block are not checked further.
          "new_entity references unknown machine 'Parcel' in state 'open' of machine 'Order'",
          ctx + "references block on new_entity with unknown entity type",
          "new_entity references unknown state 'nowhere' on machine 'Line' in state 'open' of "
          "machine 'Order'",
          ctx + "collection \"ghosts\" on machine \"Order\" has unresolved child type",
          ctx + "for_each references unknown collection \"absent\" on machine \"Order\"",
          ctx + "aggregate sum on machine \"Order\" requires a child_field",
          ctx + "aggregate child_field \"nope\" not found on child type \"Line\"",
          ctx + "aggregate max requires a numeric child_field, but \"name\" on \"Line\" is not "
                "int/float",
          ctx + "aggregate max requires a numeric target field, but \"label\" on \"Order\" is not "
                "int/float",
          ctx + "aggregate sum folds float child_field \"weight\" on \"Line\" into int target "
                "field \"total\" on \"Order\"; widen the target to a float measure to avoid "
                "silent truncation",
          ctx + "aggregate count on machine \"Order\" requires a target field",
      }));
  // Slot and type findings sit at the entity type's line, action findings at the event's.
  ASSERT_EQ(r.Issues.size(), 19u);
  EXPECT_EQ(r.Issues[0].Position.Line, 5);
  // Issue 6 is the unknown initial state. It is placed at the entity type's line too, not at the
  // init_state line below it.
  EXPECT_EQ(r.Issues[6].Position.Line, 5);
  EXPECT_EQ(r.Issues[7].Position.Line, 22);
  EXPECT_EQ(r.Issues[0].Stage, issue::Stage::kReference);
  EXPECT_TRUE(r.Issues[0].Path.empty());
  // A duplicate claim still resolves the slot.
  EXPECT_EQ(r.Config->GetStateMachine("Order")->CollectionSlots[1].AllowedEntityIdxs,
            std::vector<model::EntityTypeIdx>{model::EntityTypeIdx{1}});
}

// A set_reference match_field is looked up on both the acting machine and the target, and each
// side that lacks it gives its own message. The new_entity block mixes five bad entries with one
// good one to show that they are judged separately.
TEST(LinkReferencesTest, SetReferenceMatchFieldAndReferenceSources) {
  LoadResult r = testutil::Load(R"(
state_machines:
  A:
    init_state: s
    reference: [{name: b, entity: B}]
    fields:
      counters: [{name: mine}, {name: both}]
    states:
      s:
        events:
          - name: e
            actions:
              - {type: set_reference, reference: b, entity: B, match_field: theirs}
              - {type: set_reference, reference: b, entity: B, match_field: mine, match_state: gone}
              - {type: set_reference, reference: b, entity: B, match_field: neither}
              - type: new_entity
                entity: B
                references:
                  back: sender
                  other: {source: missing}
                  third: {entity: B, match_field: both, match_state: t}
                  fourth: {}
                  fifth: {entity: Nope}
                  unknown_slot: self
  B:
    init_state: t
    reference: [{name: back, entity: A}, {name: other, entity: A}, {name: third, entity: B},
                {name: fourth, entity: A}, {name: fifth, entity: A}]
    fields:
      counters: [{name: theirs}, {name: both}]
    states: {t: {terminal: true}}
)");
  const std::string ctx = "machine \"A\", state \"s\", event \"e\": ";
  // "neither" is missing on both machines and so appears twice, the acting machine first. The
  // references entries follow in name order, not in written order, with "third" absent because it
  // resolves.
  EXPECT_EQ(Messages(r),
            (std::vector<std::string>{
                "set_reference match_field \"theirs\" not found on machine 'A' in state 's'",
                "set_reference match_field \"mine\" not found on target machine 'B' in state 's' "
                "of machine 'A'",
                "set_reference match_state \"gone\" not found on target machine 'B' in state 's' "
                "of machine 'A'",
                "set_reference match_field \"neither\" not found on machine 'A' in state 's'",
                "set_reference match_field \"neither\" not found on target machine 'B' in state "
                "'s' of machine 'A'",
                // The block's entries in name order.
                ctx + "references[back]: source \"sender\" is only valid in handler actions",
                ctx + "references[fifth]: unknown entity type \"Nope\"",
                ctx + "references[fourth]: must specify source, entity, bound, or a string "
                      "shorthand",
                ctx + "references[other]: unknown reference \"missing\" on machine \"A\"",
                ctx + "references[unknown_slot]: unknown reference slot on target machine \"B\"",
            }));
  const auto& acts = r.Config->GetStateMachine("A")->GetState("s")->Events[0].Actions;
  EXPECT_TRUE(acts[0].MatchField.IsNone());  // only the target has it
  // "mine" exists on A but not on B. The index found on the acting machine is kept even though the
  // target lookup was reported as a finding.
  EXPECT_EQ(acts[1].MatchField, model::FieldIdx(3));
  ASSERT_EQ(acts[3].References.size(), 1u);  // only the good entry
  // The key is the position of "third" among B's reference slots: back is 0, other is 1, third is
  // 2.
  const model::ReferenceSpec& third = acts[3].References.at(model::ReferenceSlotIdx{2});
  EXPECT_EQ(third.EntityIdx, model::EntityTypeIdx{1});
  // "both" is the second counter on A and on B alike. With the first at 3, it gets 4 on either
  // machine, so this check does not tell which one the index came from.
  EXPECT_EQ(third.MatchField, model::FieldIdx(4));
  EXPECT_EQ(third.MatchStateIdx, model::MachineStateIdx{0});
}

}  // namespace
}  // namespace fen::load
