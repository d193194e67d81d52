/*
 * Checks how a model config becomes a flat list of relations, how relations are written as JSON,
 * which of them count as edges, and how model values become text. Small builders assemble actions,
 * events, states and handler groups into one two-type config that both relation tests use. The
 * first test pins every relation in walk order, and the second picks relations by position in that
 * order, so a change to the config shifts the expectations of both. The last test needs no config.
 */
#include "core/engine/model/relations/relations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace fen::relations {
namespace {

using model::Action;
using model::Config;
using model::Event;
using model::Handler;
using model::MessagesAccepted;
using model::State;
using model::StateMachine;

// The target is a reference slot of the acting type or, with to_sender set, the sender; callers
// then pass -1 as ref, meaning no slot.
Action Emit(int64_t msg, int64_t ref, bool to_sender = false) {
  Action a;
  a.Type = "emit_message";
  a.Kind = model::ActionKind::kEmitMessage;
  a.MessageIdx = model::MessageIdx{msg};
  a.TargetRefIdx = model::ReferenceSlotIdx(ref);
  a.TargetIsSender = to_sender;
  return a;
}

Action Spawn(int64_t type, int64_t state) {
  Action a;
  a.Type = "new_entity";
  a.Kind = model::ActionKind::kNewEntity;
  a.EntityIdx = model::EntityTypeIdx(type);
  a.StateIdx = model::MachineStateIdx(state);
  return a;
}

Action Plain(const char* type) {
  Action a;
  a.Type = type;
  a.Kind = model::ActionKindOf(type);
  return a;
}

// Starts from an ordinary message action, so the kind stays kEmitMessage. The attached
// AuthoredUpdateRef is what sets it apart: the expected relation is update_reference instead of
// message.
Action UpdateRef(int64_t msg, int64_t ref, model::Scalar value) {
  Action a = Emit(msg, ref);
  a.AuthoredUpdateRef = std::make_shared<const model::AuthoredUpdateRef>(
      model::AuthoredUpdateRef{"self.customer", "balance", "add", value});
  return a;
}

std::shared_ptr<State> MakeState(std::string name, int64_t index, std::vector<Event> events = {}) {
  auto s = std::make_shared<State>();
  s->Name = std::move(name);
  s->Index = model::MachineStateIdx(index);
  s->Events = std::move(events);
  return s;
}

Event MakeEvent(std::string name, std::vector<Action> acts) {
  Event e;
  e.Name = std::move(name);
  e.Actions = std::move(acts);
  return e;
}

// The two flags are separate because a relation is expected to be synthetic when either the group
// or the handler is.
MessagesAccepted Group(std::string message, std::string handler, std::vector<Action> acts,
                       bool group_synthetic = false, bool handler_synthetic = false) {
  Handler h;
  h.Name = std::move(handler);
  h.Actions = std::move(acts);
  h.Synthetic = handler_synthetic;
  MessagesAccepted g;
  g.Message = std::move(message);
  g.Handlers = {std::move(h)};
  g.Synthetic = group_synthetic;
  return g;
}

// Order (0) references Customer (1), itself and an unknown type; it messages and spawns
// Customer. Customer references Order and answers messages.
Config TwoTypes() {
  Config cfg;
  cfg.MessageNames = {"shipped", "receipt", "__update_balance"};

  auto order = std::make_shared<StateMachine>();
  order->Name = "Order";
  // Actions refer to these slots by position, so their order matters: 0 leads to Customer, 1 back
  // to Order, and 2 carries type -1, meaning unresolved.
  order->ReferenceSlots = {{"customer", model::EntityTypeIdx{1}},
                           {"previous", model::EntityTypeIdx{0}},
                           {"ghost", model::EntityTypeIdx{-1}}};
  // Ship has two actions that yield no relation between its message and its spawn, so the spawn
  // must report action_index 3, not 1. Lose goes out of range in three ways: slot 7 of three, type
  // 9 of two, and state 5 where Customer has one state. The last still has a valid type, so only
  // target_state is dropped and the relation is not unresolved.
  auto open = MakeState(
      "open", 0,
      {MakeEvent("ship", {Emit(0, 0), Plain("transition"), Plain("passivate"), Spawn(1, 0)}),
       MakeEvent("lose", {Emit(0, 7), Spawn(9, 0), Spawn(1, 5)})});
  // The update at position 0 yields nothing, so the reply is reported at action_index 1. Its slot
  // of -1 does not make it unresolved, because the target is the sender.
  open->MessagesAccepted = {Group("receipt", "file", {Plain("update"), Emit(1, -1, true)})};
  // The third update goes through slot 2, whose type is -1, so it is expected to be unresolved yet
  // keep its authored target, field and value.
  auto closed = MakeState(
      "closed", 1,
      {MakeEvent("bill", {UpdateRef(2, 0, 3.0), UpdateRef(2, 0, 0.25), UpdateRef(2, 2, true)})});
  order->States = {open, closed};

  auto customer = std::make_shared<StateMachine>();
  customer->Name = "Customer";
  customer->ReferenceSlots = {{"last_order", model::EntityTypeIdx{0}}};
  customer->States = {MakeState("active", 0)};
  // These handlers belong to the type, not to a state, so their relations carry no source_state.
  // The second group is synthetic as a group, the third through its handler. Two groups share the
  // message shipped and must not be merged.
  customer->MessagesAccepted = {
      Group("shipped", "thank", {Emit(1, -1, true), Spawn(1, 0)}),
      Group("__update_balance", "__apply", {Plain("update"), Emit(0, 0)}, true, false),
      Group("shipped", "echo", {Emit(0, 0)}, false, true),
  };

  // The order must match the index map below and the type numbers used in slots and spawns: Order
  // is 0, Customer is 1.
  cfg.StateMachines = {order, customer};
  cfg.StateMachineIndex = {{"Order", model::EntityTypeIdx{0}},
                           {"Customer", model::EntityTypeIdx{1}}};
  return cfg;
}

std::string ToJSON(const Relation& r) {
  std::string out;
  json::Writer w(&out);
  WriteRelationJSON(w, r);
  return out;
}

TEST(BuildRelationsTest, WalkOrderFieldsAndJson) {
  const Config cfg = TwoTypes();
  const std::vector<Relation> rels = BuildRelations(&cfg);
  // Whole strings are compared, so key order and the absence of keys that do not apply are checked
  // along with the values.
  const std::vector<std::string> want = {
      // Order's reference slots: resolved, to itself, unresolved (no target_entity).
      R"({"kind":"reference","source_entity":"Order","target_entity":"Customer","target":"customer"})",
      R"({"kind":"reference","source_entity":"Order","target_entity":"Order","target":"previous"})",
      R"({"kind":"reference","source_entity":"Order","target":"ghost","unresolved":true})",
      // State open, event ship: positions count the actions that make no relation.
      R"({"kind":"message","source_entity":"Order","target_entity":"Customer","target":"customer","source_state":"open","source_event":"ship","action_index":0,"message":"shipped"})",
      R"({"kind":"spawn","source_entity":"Order","target_entity":"Customer","source_state":"open","source_event":"ship","action_index":3,"target_state":"active"})",
      // Event lose: a slot index the type does not have; an unknown type; a bad state.
      R"({"kind":"message","source_entity":"Order","source_state":"open","source_event":"lose","action_index":0,"message":"shipped","unresolved":true})",
      R"({"kind":"spawn","source_entity":"Order","source_state":"open","source_event":"lose","action_index":1,"unresolved":true})",
      R"({"kind":"spawn","source_entity":"Order","target_entity":"Customer","source_state":"open","source_event":"lose","action_index":2})",
      // The state's own handlers come after its events.
      R"({"kind":"message","source_entity":"Order","target":"sender","source_state":"open","source_message":"receipt","source_handler":"file","action_index":1,"message":"receipt"})",
      // Updates of a reference keep the slot's target type and take the authored target.
      R"({"kind":"update_reference","source_entity":"Order","target_entity":"Customer","target":"self.customer","source_state":"closed","source_event":"bill","action_index":0,"message":"__update_balance","field":"balance","operator":"add","value":"3"})",
      R"({"kind":"update_reference","source_entity":"Order","target_entity":"Customer","target":"self.customer","source_state":"closed","source_event":"bill","action_index":1,"message":"__update_balance","field":"balance","operator":"add","value":"0.25"})",
      R"({"kind":"update_reference","source_entity":"Order","target":"self.customer","source_state":"closed","source_event":"bill","action_index":2,"message":"__update_balance","field":"balance","operator":"add","value":"true","unresolved":true})",
      // Customer: its slot, then its own handlers with no source state.
      R"({"kind":"reference","source_entity":"Customer","target_entity":"Order","target":"last_order"})",
      R"({"kind":"message","source_entity":"Customer","target":"sender","source_message":"shipped","source_handler":"thank","action_index":0,"message":"receipt"})",
      R"({"kind":"spawn","source_entity":"Customer","target_entity":"Customer","source_message":"shipped","source_handler":"thank","action_index":1,"target_state":"active"})",
      R"({"kind":"message","source_entity":"Customer","target_entity":"Order","target":"last_order","source_message":"__update_balance","source_handler":"__apply","action_index":1,"message":"shipped","synthetic":true})",
      R"({"kind":"message","source_entity":"Customer","target_entity":"Order","target":"last_order","source_message":"shipped","source_handler":"echo","action_index":0,"message":"shipped","synthetic":true})",
  };
  ASSERT_EQ(rels.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ToJSON(rels[i]), want[i]) << "relation " << i;

  std::string array;
  json::Writer w(&array);
  WriteRelationsJSON(w, std::span<const Relation>(rels.data(), 2));
  EXPECT_EQ(array, "[" + want[0] + "," + want[1] + "]");
}

TEST(BuildRelationsTest, EdgesJoinOnlyTwoResolvedDifferentTypes) {
  const Config cfg = TwoTypes();
  const std::vector<Relation> rels = BuildRelations(&cfg);
  // Guards the fixed positions used below. Order gives 12 relations (3 slots, 5 from the events of
  // open, 1 from its handler, 3 from closed) and Customer gives 5.
  ASSERT_EQ(rels.size(), 17u);
  struct Case {
    size_t index;
    bool reference, spawn, message;
  };
  // Each index is a position in the walk order pinned by the test above. No row expects more than
  // one kind of edge.
  const std::vector<Case> cases = {
      {0, true, false, false},    // Order -> Customer slot
      {1, false, false, false},   // a slot to its own type
      {2, false, false, false},   // an unresolved slot
      {3, false, false, true},    // message to Customer
      {4, false, true, false},    // spawn of Customer
      {5, false, false, false},   // unresolved message
      {6, false, false, false},   // unresolved spawn
      {8, false, false, false},   // message to the sender
      {9, false, false, true},    // update of a reference counts as a message edge
      {11, false, false, false},  // unresolved update of a reference
      {14, false, false, false},  // a type spawning its own type
      {15, false, false, true},   // a synthetic handler's message
  };
  for (const Case& c : cases) {
    const Relation& r = rels[c.index];
    EXPECT_EQ(ReferenceEdge(r), c.reference) << c.index;
    EXPECT_EQ(SpawnEdge(r), c.spawn) << c.index;
    EXPECT_EQ(MessageEdge(r), c.message) << c.index;
  }
  EXPECT_TRUE(BuildRelations(nullptr).empty());
  // The temporary config lives until the end of the full expression, so the raw pointer is valid
  // during the call.
  EXPECT_TRUE(BuildRelations(std::make_unique<Config>().get()).empty());
}

TEST(FormatModelValueTest, TextForms) {
  // A JSON number keeps its source text, so 1.50 must come out with its trailing zero.
  auto list = std::make_shared<json::Value>();
  list->kind = json::Value::Kind::kArray;
  list->items.resize(2);
  list->items[0].kind = json::Value::Kind::kNumber;
  list->items[0].text = "1.50";
  list->items[1].kind = json::Value::Kind::kString;
  list->items[1].text = "x";
  auto null_value = std::make_shared<json::Value>();  // a decoded null: no value
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // This is 2 to the power 63, one more than the largest int64_t, while its negative is exactly
  // the smallest. So only the negative is expected in plain digits.
  const double two63 = 9223372036854775808.0;
  struct Case {
    model::Scalar value;
    std::string want;
  };
  // Whole floats that fit an int64_t are expected as integers: 3.0 gives 3, -0.0 loses its sign
  // and 1e18 shows all its digits. Large fractions turn to exponent form: 123456.5 stays plain,
  // 1234567.5 does not.
  const std::vector<Case> cases = {
      {model::Scalar(), ""},
      {true, "true"},
      {false, "false"},
      {int64_t{-42}, "-42"},
      {3.0, "3"},
      {-0.0, "0"},
      {0.25, "0.25"},
      {2.5, "2.5"},
      {1e-07, "1e-07"},
      {0.0001, "0.0001"},
      {1234567.5, "1.2345675e+06"},
      {123456.5, "123456.5"},
      {1e18, "1000000000000000000"},
      {two63, "9.223372036854776e+18"},  // whole, but does not fit
      {-two63, "-9223372036854775808"},
      {nan, "NaN"},
      {std::string("high"), "high"},
      {model::JSONValuePtr(list), "[1.50 x]"},
      {model::JSONValuePtr(null_value), ""},
      {model::JSONValuePtr(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatModelValue(c.value), c.want) << c.want;
}

}  // namespace
}  // namespace fen::relations
