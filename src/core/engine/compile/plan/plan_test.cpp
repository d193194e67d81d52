/*
 * Builds small configurations and relation lists by hand and checks what the planning functions
 * derive from them: hazards between types, partitions, cycles, the finished schedule and the
 * reference slots that actions write. A Fixture holds the configuration under test and lets a test
 * add actions to its machines, the relation helpers supply the edges between types, and LogCapture
 * keeps log output for comparison. The type names are often given out of alphabetical order, so
 * that position order and name order give different results. The FinalizeSchedule tests also pin
 * which fields are already filled when an error is returned.
 */
#include "core/engine/compile/plan/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace fen::plan {
namespace {

using model::Relation;
using model::RelationKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The entity type positions as plain numbers.
std::vector<int64_t> Positions(const std::vector<model::EntityTypeIdx>& types) {
  std::vector<int64_t> out;
  for (model::EntityTypeIdx t : types) out.push_back(t.value());
  return out;
}
// Converts group by group, so that partitions can be compared with nested number literals.
std::vector<std::vector<int64_t>> Positions(
    const std::vector<std::vector<model::EntityTypeIdx>>& groups) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& g : groups) out.push_back(Positions(g));
  return out;
}

// A Config with entity types of these names (index = position), each with one state.
struct Fixture {
  // Shares its machines with types, so an action added through types is seen by the function that
  // is given cfg.
  std::shared_ptr<model::Config> cfg = std::make_shared<model::Config>();
  std::vector<std::shared_ptr<model::StateMachine>> types;

  explicit Fixture(std::vector<std::string> names) {
    cfg->Name = "plan";
    for (std::string& n : names) {
      auto sm = std::make_shared<model::StateMachine>();
      sm->Name = std::move(n);
      auto st = std::make_shared<model::State>();
      st->Name = "s";
      st->Index = model::MachineStateIdx(0);
      st->Events.push_back(model::Event{"e", {}, {}, {}, {}});
      sm->States.push_back(st);
      sm->StateIndex["s"] = model::MachineStateIdx(0);
      // The index is read from types.size() before the push below, so the first name gets 0. This
      // line and the next still need sm, which is why the move into types comes last.
      cfg->StateMachineIndex[sm->Name] = model::EntityTypeIdx(static_cast<int64_t>(types.size()));
      cfg->StateMachines.push_back(sm);
      types.push_back(std::move(sm));
    }
  }

  // The event actions of type i (its one state's one event).
  std::vector<model::Action>& EventActions(size_t i) {
    // Casting const away is well defined here because the constructor created the state as a
    // non-const object.
    return const_cast<model::State&>(*types[i]->States[0]).Events[0].Actions;
  }
  // A handler's actions on type i (its own groups, one handler per call).
  std::vector<model::Action>& HandlerActions(size_t i) {
    model::MessagesAccepted g;
    g.Message = "m";
    g.Handlers.push_back(model::Handler{});
    types[i]->MessagesAccepted.push_back(std::move(g));
    return types[i]->MessagesAccepted.back().Handlers.back().Actions;
  }
};

// Builds an edge between two type names. An empty target marks the edge unresolved; a test that
// wants an empty target on a resolved edge has to clear the flag afterwards.
Relation Rel(RelationKind kind, std::string from, std::string to) {
  Relation r;
  r.Kind = kind;
  r.SourceEntity = std::move(from);
  r.TargetEntity = std::move(to);
  // Reads the field and not the parameter, which has been moved from by now.
  r.Unresolved = r.TargetEntity.empty();
  return r;
}
Relation Spawn(std::string from, std::string to) {
  return Rel(RelationKind::kSpawn, std::move(from), std::move(to));
}
Relation Message(std::string from, std::string to) {
  return Rel(RelationKind::kMessage, std::move(from), std::move(to));
}

// Callers pass -1 for an entity or slot that the action does not have. The entity is the type
// being scanned; the slot is the one being written.
model::Action SetReference(int64_t entity, int64_t slot) {
  model::Action a;
  a.SetType("set_reference");
  a.EntityIdx = model::EntityTypeIdx(entity);
  a.ReferenceIdx = model::ReferenceSlotIdx(slot);
  return a;
}

// One log call in comparable form, with the attribute values turned into text.
struct Record {
  log::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;
};

// Appends every log call to a vector owned by someone else. It must be held by a shared_ptr, since
// the With methods return shared_from_this().
class Capture : public log::Handler {
 public:
  explicit Capture(std::vector<Record>* out) : out_(out) {}
  // Accepts all levels, so a test that counts records also notices unexpected ones.
  bool Enabled(log::Level) const override { return true; }
  Status Handle(const log::Record& r) override {
    Record rec{r.level, r.message, {}};
    // Integers become decimal text and other values are read as strings, so a partition count of 3
    // is compared as "3".
    for (const log::Attr& a : r.attrs) {
      const log::Value& v = a.value;
      rec.attrs.emplace_back(
          a.key, v.kind() == log::Value::Kind::kInt64 ? std::to_string(v.int64()) : v.str());
    }
    out_->push_back(std::move(rec));
    return {};
  }
  // Returns the same handler and drops the given attributes, so only those passed with the log
  // call itself reach a Record.
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<log::Handler> WithGroup(std::string) override { return shared_from_this(); }

 private:
  // Not owned; the vector must outlive the handler.
  std::vector<Record>* out_;
};

// A logger whose records are kept.
struct LogCapture {
  // Declared before logger so that it is destroyed after it: the handler keeps a pointer to this
  // member.
  std::vector<Record> records;
  std::shared_ptr<log::Logger> logger =
      std::make_shared<log::Logger>(std::make_shared<Capture>(&records));
};

// Positions are B = 0, A = 1, C = 2, so the expected A, B, C order can only come from sorting by
// name.
TEST(VerifyParallelSafeTest, ReasonsPerPairInOrderMet) {
  Fixture f({"B", "A", "C"});
  // A scan of A from B's event, then of C through a new_entity binding of C's handler.
  f.EventActions(0).push_back(SetReference(1, -1));
  model::Action spawn;
  spawn.SetType("new_entity");
  model::ReferenceSpec bind;
  // The new entity's slot 0 is to be bound to some B, and finding one means reading B's entities
  // while C runs.
  bind.EntityIdx = model::EntityTypeIdx(0);  // B
  spawn.References[model::ReferenceSlotIdx{0}] = bind;
  f.HandlerActions(2).push_back(spawn);
  // Scans of the own type give nothing.
  f.EventActions(2).push_back(SetReference(2, 0));

  Relation unresolved = Message("A", "");
  // Has no target type although it counts as resolved, so both ways of lacking a target are
  // covered.
  Relation sender = Message("A", "");
  sender.Unresolved = false;
  sender.Target = "sender";
  const std::vector<Relation> rels = {
      Message("B", "A"),
      Message("A", "B"),  // a second message edge adds nothing
      Spawn("C", "C"),
      unresolved,
      sender,
      Rel(RelationKind::kReference, "C", "A"),
      Rel(RelationKind::kUpdateReference, "C", "A"),
  };
  // Pairs are sorted by name, and so are the two names within a pair: the message from B to A is
  // reported as A, B. Within a pair the relations come first, in list order, and the scans found
  // in actions follow. Only the last two relations name both A and C, so the update of a reference
  // is what gives that pair its message edge.
  EXPECT_THAT(VerifyParallelSafe(*f.cfg, rels),
              ElementsAre(PlanHazard{"A", "B", "message edge"}, PlanHazard{"A", "B", "scan edge"},
                          PlanHazard{"A", "C", "reference edge"},
                          PlanHazard{"A", "C", "message edge"}, PlanHazard{"B", "C", "scan edge"}));
}

TEST(BuildExecutionPlanTest, PartitionsAreConnectedHazardGroups) {
  struct Case {
    std::string name;
    std::vector<std::string> types;
    std::vector<Relation> rels;
    std::vector<std::vector<int64_t>> partitions;
    std::vector<int64_t> independent;
  };
  // A type is independent exactly when its partition has one member. A self-spawn joins nothing,
  // so the single type stays independent, and an edge to a name outside the configuration is
  // ignored.
  const std::vector<Case> cases = {
      {"no types", {}, {}, {}, {}},
      {"one type", {"A"}, {Spawn("A", "A")}, {{0}}, {0}},
      // References through slots that did not resolve join nothing.
      {"unresolved references",
       {"A", "B"},
       {Rel(RelationKind::kReference, "A", ""), Rel(RelationKind::kReference, "B", "")},
       {{0}, {1}},
       {0, 1}},
      {"first and third", {"A", "B", "C"}, {Message("C", "A")}, {{0, 2}, {1}}, {1}},
      // B and D join first (B becomes the root, of greater rank), then C joins under B.
      {"chain", {"A", "B", "C", "D"}, {Spawn("C", "D"), Message("B", "D")}, {{0}, {1, 2, 3}}, {0}},
      {"hazard with an unknown type", {"A", "B"}, {Spawn("A", "Z")}, {{0}, {1}}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.types);
    model::ExecutionPlan p = BuildExecutionPlan(*f.cfg, c.rels);
    EXPECT_EQ(Positions(p.Partitions), c.partitions);
    EXPECT_EQ(Positions(p.Independent), c.independent);
    // Seeds are not worked out at this stage; FinalizeSchedule fills them in.
    EXPECT_THAT(p.SeedTypes, IsEmpty());
    // Relations that joined nothing are still carried into the plan.
    EXPECT_EQ(p.Relations.size(), c.rels.size());
  }
}

TEST(DetectCyclesTest, EachCycleOnceInTheFormFirstFound) {
  const std::vector<Relation> rels = {
      Spawn("B", "A"),   Spawn("A", "B"),   Spawn("A", "A"),  // self-spawn is no edge
      Message("B", "C"), Message("C", "A"), Message("A", "B"), Message("C", "B"), Message("B", "A"),
  };
  // Spawn and message edges are searched separately, so a path that mixes the two kinds is not
  // reported as a cycle.
  Cycles c = DetectCycles(rels);
  ASSERT_EQ(c.Spawn.size(), 1u);
  // The path starts at A although B's edge is listed first: starting points are taken in name
  // order.
  EXPECT_EQ(c.Spawn[0], (Cycle{{"A", "B", "A"}, "spawn"}));
  // From A: A -> B -> A, then A -> B -> C -> A, then B -> C -> B; rotations of these are not
  // repeated.
  EXPECT_THAT(c.Message,
              ElementsAre(Cycle{{"A", "B", "A"}, "message"}, Cycle{{"A", "B", "C", "A"}, "message"},
                          Cycle{{"B", "C", "B"}, "message"}));
  EXPECT_EQ(FormatCycles(c.Message), "A -> B -> A; A -> B -> C -> A; B -> C -> B");
  EXPECT_THAT(DetectCycles(std::vector<Relation>{Spawn("A", "A")}).Spawn, IsEmpty());
}

// The ring is long enough that a search using one call frame per type could exhaust the stack.
TEST(DetectCyclesTest, LongChainDoesNotRecurse) {
  std::vector<Relation> rels;
  const int n = 50000;
  for (int i = 0; i < n; ++i) {
    rels.push_back(Spawn("T" + std::to_string(i), "T" + std::to_string(i + 1)));
  }
  // Closes the ring from the last type back to the first.
  rels.push_back(Spawn("T" + std::to_string(n), "T0"));
  Cycles c = DetectCycles(rels);
  ASSERT_EQ(c.Spawn.size(), 1u);
  // There are n + 1 distinct types, T0 to T50000, and the first is repeated at the end, giving
  // 50002 names.
  EXPECT_EQ(c.Spawn[0].Path.size(), static_cast<size_t>(n) + 2);
}

TEST(FinalizeScheduleTest, SeedsSteppedAndParallelRecord) {
  Fixture f({"Customer", "Order", "Audit"});
  f.types[1]->Passive = true;  // spawned by Customer, so not a seed
  LogCapture logs;
  // Audit spawns only itself, which does not count as having a parent, so it remains a seed.
  // Customer and Order message each other, which is a cycle that warns but does not fail.
  const std::vector<Relation> rels = {Spawn("Customer", "Order"), Spawn("Audit", "Audit"),
                                      Message("Order", "Customer"), Message("Customer", "Order")};
  ASSERT_TRUE(FinalizeSchedule(*f.cfg, rels, *logs.logger));
  EXPECT_THAT(f.cfg->Plan.SeedTypes, ElementsAre("Customer", "Audit"));
  EXPECT_EQ(Positions(f.cfg->Plan.Partitions), (std::vector<std::vector<int64_t>>{{0, 1}, {2}}));
  EXPECT_EQ(f.cfg->Plan.Relations.size(), 4u);
  // Follows type positions; the passive Order is the one that is not stepped.
  EXPECT_EQ(f.cfg->Stepped, (std::vector<bool>{true, false, true}));

  // Audit is the only independent type here, and a single one is not enough for the parallel
  // record.
  ASSERT_EQ(logs.records.size(), 1u);  // one message cycle warning, no parallel record
  EXPECT_EQ(logs.records[0].level, log::Level::kWarn);
  EXPECT_EQ(logs.records[0].msg, "message cycle detected (handled at runtime by cascade guard)");
  EXPECT_THAT(
      logs.records[0].attrs,
      ElementsAre(std::pair<std::string, std::string>{"config", "plan"},
                  std::pair<std::string, std::string>{"cycle", "Customer -> Order -> Customer"}));

  // The message joins A and C, leaving the partitions {A, C}, {B} and {D}: three in all, two of
  // them independent.
  Fixture g({"A", "B", "C", "D"});
  LogCapture logs2;
  ASSERT_TRUE(FinalizeSchedule(*g.cfg, std::vector<Relation>{Message("A", "C")}, *logs2.logger));
  ASSERT_EQ(logs2.records.size(), 1u);
  EXPECT_EQ(logs2.records[0].level, log::Level::kInfo);
  EXPECT_EQ(logs2.records[0].msg, "parallel execution plan: independent machines detected");
  EXPECT_THAT(logs2.records[0].attrs,
              ElementsAre(std::pair<std::string, std::string>{"config", "plan"},
                          std::pair<std::string, std::string>{"independent", "[B D]"},
                          std::pair<std::string, std::string>{"partitions", "3"}));

  Fixture h({"A", "B"});
  LogCapture logs3;
  ASSERT_TRUE(FinalizeSchedule(*h.cfg, {}, *logs3.logger));
  ASSERT_EQ(logs3.records.size(), 1u);
  EXPECT_EQ(logs3.records[0].attrs[1].second, "[A B]");
}

TEST(FinalizeScheduleTest, Failures) {
  {
    // B and A spawn each other, so neither is a root and C is the only seed.
    Fixture f({"B", "A", "C"});
    Status st = FinalizeSchedule(*f.cfg, std::vector<Relation>{Spawn("B", "A"), Spawn("A", "B")},
                                 *log::Default());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "fatal spawn cycle(s) detected: A -> B -> A");
    // The plan is stored; Stepped is not set.
    EXPECT_THAT(f.cfg->Plan.SeedTypes, ElementsAre("C"));
    EXPECT_THAT(f.cfg->Stepped, IsEmpty());
  }
  {
    // Nothing spawns Leaf, so it would have to be a seed, which a passive type may not be.
    Fixture f({"Root", "Leaf"});
    f.types[1]->Passive = true;
    Status st = FinalizeSchedule(*f.cfg, {}, *log::Default());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "passive machine \"Leaf\" cannot be a seed root (passive entities are created by a "
              "parent, not seeded)");
    // Unlike after a spawn cycle, Stepped is already set when this check fails.
    EXPECT_EQ(f.cfg->Stepped, (std::vector<bool>{true, false}));
  }
}

TEST(ActiveReferenceSlotsTest, SlotsWrittenBySetReference) {
  Fixture f({"A", "B", "C"});
  // Slot 2 belongs to A, the type that runs the action, and not to B, the type given as entity.
  f.EventActions(0).push_back(SetReference(1, 2));
  f.EventActions(0).push_back(SetReference(1, -1));  // no slot: nothing
  // Handlers are searched as well as events, and a slot counts even when the action has no entity.
  f.HandlerActions(0).push_back(SetReference(-1, 0));
  // Through a path the slot is the reached type's: C's slot 1.
  model::Action through = SetReference(-1, 1);
  auto path = std::make_shared<model::PathExpr>();
  path->Hops.push_back(model::PathHop{model::ReferenceSlotIdx(0), model::EntityTypeIdx(2)});
  through.Path = path;
  f.EventActions(1).push_back(through);

  using model::EntityTypeIdx;
  using model::ReferenceSlotIdx;
  std::map<EntityTypeIdx, std::set<ReferenceSlotIdx>> got = ActiveReferenceSlots(*f.cfg);
  // B has no entry: its only action writes on C, and the slot 0 it passes through on the way is
  // read, not written.
  EXPECT_EQ(got, (std::map<EntityTypeIdx, std::set<ReferenceSlotIdx>>{
                     {EntityTypeIdx{0}, {ReferenceSlotIdx{0}, ReferenceSlotIdx{2}}},
                     {EntityTypeIdx{2}, {ReferenceSlotIdx{1}}}}));
}

}  // namespace
}  // namespace fen::plan
