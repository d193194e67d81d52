// Pass 11: spawn, reference and orphan checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/compile/validate/passes.h"
#include "core/engine/compile/validate/fixture_test.h"

namespace fen::validate {
namespace {

using namespace fen::validate::testing;

// The new slot's index is the number of slots already there, so slots count 0, 1, 2 in the order
// of the calls. The emplace must come before the push into ReferenceSlots because it reads that
// size; after it, the index would be one too high. References and ReferenceSlots grow together, so
// one index fits both. A target of -1 makes an unresolved slot.
void AddSlot(model::StateMachine& sm, const std::string& name, int64_t target) {
  sm.ReferenceIndex.emplace(
      name, model::ReferenceSlotIdx(static_cast<int64_t>(sm.ReferenceSlots.size())));
  sm.References.push_back(name);
  sm.ReferenceSlots.push_back({name, model::EntityTypeIdx(target)});
}
// Hands back the index AddField gave, which is also what a match field refers to.
int64_t AddTyped(model::StateMachine& sm, const std::string& name, model::ValueTypeEnum t) {
  const int64_t i = AddField(sm, name);
  sm.Fields[static_cast<size_t>(i)].ValueType = t;
  return i;
}
// The slot belongs to the acting machine, and scanned is the entity type whose population is
// searched. A match of -1 means the scan has no match field, so no field types are compared.
model::Action SetRef(int64_t slot, int64_t scanned, int64_t match = -1) {
  model::Action a = Act("set_reference");
  a.ReferenceIdx = model::ReferenceSlotIdx(slot);
  a.EntityIdx = model::EntityTypeIdx(scanned);
  a.MatchField = model::FieldIdx{match};
  return a;
}
// The keys of refs are slots of the child, not of the acting machine. Since refs is a std::map,
// the specs are inserted in ascending slot order, however a case writes them down.
model::Action NewEntity(int64_t child, const std::map<int64_t, model::ReferenceSpec>& refs) {
  model::Action a = Act("new_entity");
  a.EntityIdx = model::EntityTypeIdx(child);
  for (const auto& [slot, spec] : refs) a.References[model::ReferenceSlotIdx(slot)] = spec;
  return a;
}
// This builder and the three after it each set one kind of source and leave the others at their
// defaults, so a spec never names two sources at once.
model::ReferenceSpec Self() {
  model::ReferenceSpec s;
  s.SourceIsSelf = true;
  return s;
}
model::ReferenceSpec Sender() {
  model::ReferenceSpec s;
  s.SourceIsSender = true;
  return s;
}
// The slot is read on the acting machine: FromSlot(0) in a spawn by Hub is Hub's car, whatever
// slot 0 of the spawned type is.
model::ReferenceSpec FromSlot(int64_t slot) {
  model::ReferenceSpec s;
  s.SourceRefIdx = model::ReferenceSlotIdx(slot);
  return s;
}
// Unlike the other sources, a scan can carry a match field, so one spec may give both a G3 and a
// G4b.
model::ReferenceSpec Scan(int64_t type, int64_t match = -1) {
  model::ReferenceSpec s;
  s.EntityIdx = model::EntityTypeIdx(type);
  s.MatchField = model::FieldIdx{match};
  return s;
}

// Must agree with the state and the event name that ActionChecks uses, since the expected texts
// below end in it.
const std::string kWhere = "state \"run\" event \"go\"";

// Expected text of G3: f is the match field, m and mt the acting machine and its field's type, s
// and st the scanned machine and its field's type.
std::string g3(const std::string& f, const std::string& m, const std::string& mt,
               const std::string& s, const std::string& st) {
  return Sprintf(
      "match_field has incompatible types across source and target machines \u2014 the "
      "population scan can never match (field %q: %q is %s, %q is %s; %s)",
      f, m, mt, s, st, kWhere);
}
// Expected text of G4a, where t is the type the slot declares and s the type the scan reads.
std::string g4a(const std::string& m, const std::string& slot, const std::string& t,
                const std::string& s) {
  return Sprintf(
      "set_reference population scan reads a different entity type than the slot it populates "
      "(machine %q, slot %q targets %q, scanned %q; %s)",
      m, slot, t, s, kWhere);
}
// Expected text of G4b. The slot is one of the spawned type c, while m is the machine that does
// the spawning.
std::string g4b(const std::string& m, const std::string& c, const std::string& slot,
                const std::string& t, const std::string& s) {
  return Sprintf(
      "new_entity reference scan reads a different entity type than the spawned slot it "
      "populates (machine %q spawns %q, slot %q targets %q, scanned %q; %s)",
      m, c, slot, t, s, kWhere);
}
// Expected text of G5. The source goes in with %s because the caller has already worded it, as
// self or as reference "car" with its own quotes; %q would quote it again.
std::string g5(const std::string& m, const std::string& c, const std::string& slot,
               const std::string& t, const std::string& src, const std::string& st) {
  return Sprintf(
      "new_entity reference source type does not match the spawned slot's declared target type "
      "(machine %q spawns %q, slot %q targets %q, source %s is %q; %s)",
      m, c, slot, t, src, st, kWhere);
}

// Types Hub (0), Car (1) and Depot (2), each in state "run"; all seed types of the plan.
// Hub has slots car -> Car, depot -> Depot and a field zone (int); Car has zone (dimension).
// Each case adds one event "go" of Hub's with the actions under test.
TEST(SpawnAndReferencesTest, ActionChecks) {
  struct Case {
    const char* name;
    std::vector<model::Action> actions;
    std::vector<Found> want;
  };
  const int64_t zone = 3;  // Hub's field after the three system fields
  // Slot numbers follow the set-up below: Hub has car 0, depot 1, lost 2; Car has home 0, base 1,
  // other 2, peer 3. In the ascending-order case slot 0 wants Hub but scans Depot (G4b), slot 1
  // wants Depot but gets Hub from self (G5), slot 3 wants Car but scans Hub (G4b), and slot 7 does
  // not exist, so it is passed over. In the reference case only slot 0 clashes: slot 1 gets a
  // Depot as declared, slot 2 has no resolved target, and source slot 9 is out of range.
  const Case cases[] = {
      {"a scan of the slot's own target", {SetRef(0, 1)}, {}},
      {"a scan of another type", {SetRef(0, 2)}, {{"G4a", g4a("Hub", "car", "Car", "Depot")}}},
      {"an unresolved slot target: no G4a, the match field still compared",
       {SetRef(2, 1, zone)},
       {{"G3", g3("zone", "Hub", "int", "Car", "dimension")}}},
      {"a match field absent on the scanned type", {SetRef(1, 2, zone)}, {}},
      {"a scanned type or field out of range", {SetRef(0, 9, zone), SetRef(0, 1, 99)}, {}},
      {"spawned slots visited in ascending order",
       {NewEntity(1, {{3, Scan(0)}, {0, Scan(2)}, {1, Self()}, {7, Scan(2)}})},
       {{"G4b", g4b("Hub", "Car", "home", "Hub", "Depot")},
        {"G5", g5("Hub", "Car", "base", "Depot", "self", "Hub")},
        {"G4b", g4b("Hub", "Car", "peer", "Car", "Hub")}}},
      {"from self into a slot of the acting type: nothing", {NewEntity(1, {{0, Self()}})}, {}},
      {"from a reference of the acting type",
       {NewEntity(1, {{0, FromSlot(0)}, {1, FromSlot(1)}, {2, FromSlot(2)}, {3, FromSlot(9)}})},
       {{"G5", g5("Hub", "Car", "home", "Hub", "reference \"car\"", "Car")}}},
      {"a scan with a match field compares the types first",
       {NewEntity(1, {{0, Scan(1, zone)}})},
       {{"G3", g3("zone", "Hub", "int", "Car", "dimension")},
        {"G4b", g4b("Hub", "Car", "home", "Hub", "Car")}}},
      {"from the sender: nothing", {NewEntity(1, {{0, Sender()}})}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The machines are built afresh for each case, because the case's event is added to Hub and
    // would otherwise pile up.
    auto hub = Machine("Hub", {"run"});
    auto car = Machine("Car", {"run"});
    auto depot = Machine("Depot", {"run"});
    // The order of these calls fixes the slot numbers the cases use.
    AddSlot(*hub, "car", 1);
    AddSlot(*hub, "depot", 2);
    AddSlot(*hub, "lost", -1);
    AddTyped(*hub, "zone", model::ValueTypeEnum::kInt);
    // Differs from Hub's int on purpose: this mismatch is what the G3 cases report. Depot gets no
    // zone at all, which serves the case of an absent match field.
    AddTyped(*car, "zone", model::ValueTypeEnum::kDimension);
    // Car's slots: home -> Hub, base -> Depot, other -> unresolved, peer -> Car.
    AddSlot(*car, "home", 0);
    AddSlot(*car, "base", 2);
    AddSlot(*car, "other", -1);
    AddSlot(*car, "peer", 1);
    StateOf(*hub, 0).Events.push_back(EventOf("go", c.actions));
    // The order hub, car, depot gives the entity type indexes 0, 1 and 2 that the slots and
    // actions refer to.
    auto cfg = Scenario({hub, car, depot});
    const issue::IssueList got = validateSpawnAndReferences(*cfg);
    EXPECT_EQ(Summary(got), c.want);
    // A finding is placed on the acting machine, even when its text is about a slot of the spawned
    // Car.
    for (const issue::ValidationIssue& is : got) EXPECT_EQ(is.path.Key(), "sm=Hub");
  }
}

TEST(SpawnAndReferencesTest, SelfReferencesOrphansAndPolicies) {
  const std::string g6 =
      "self-reference slot is dereferenced in a path but never wired by any set_reference or "
      "new_entity binding \u2014 the path always hits an unset handle (machine %q, slot %q)";
  const std::string g8 =
      "orphan machine %q is neither a seed type nor spawned by any other machine \u2014 it is "
      "never instantiated";
  const std::string g9 =
      "machine %q declares a spawn policy but is spawned by other machines (new_entity); spawn "
      "policies are allowed only on root (seed) machines";
  const std::string l3 =
      "machine %q: spawn seed (%d) is shadowed by load_file %q (the file takes precedence at "
      "seeding)";
  const std::string g10 =
      "machine %q: spawn min_active can never be satisfied \u2014 init state %q is "
      "passive_on_entry, so every spawned instance is born passive and the full deficit respawns "
      "every turn";
  // Makes a path with a single hop through the given slot, which is how a dereference such as
  // self.next.x looks to the pass.
  auto followed = [](const std::string& raw, int64_t slot, int64_t target) {
    auto p = std::make_shared<model::PathExpr>();
    p->Raw = raw;
    p->Hops.push_back({model::ReferenceSlotIdx(slot), model::EntityTypeIdx(target)});
    return p;
  };
  auto policy = [](model::SpawnStrategy s, int64_t seed) {
    auto p = std::make_shared<model::SpawnPolicy>();
    p->Strategy = s;
    p->Seed = seed;
    return p;
  };
  struct Case {
    const char* name;
    // Runs after Scenario has built the config, so a case can change the plan as well as the
    // machine.
    std::function<void(model::Config&, model::StateMachine& node)> wire;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"a self-reference followed in a condition, never set",
       [&](model::Config&, model::StateMachine& n) {
         model::Condition c;
         c.Path = followed("self.next.x", 0, 0);
         StateOf(n, 0).Events.push_back(EventOf("e", {}, {c}));
       },
       {{"G6", Sprintf(g6, "Node", "next")}}},
      {"the same with a load file",
       [&](model::Config&, model::StateMachine& n) {
         model::Condition c;
         c.Path = followed("self.next.x", 0, 0);
         StateOf(n, 0).Events.push_back(EventOf("e", {}, {c}));
         // With a load file the same unset slot gives no G6.
         n.LoadFile = "nodes.csv";
       },
       {}},
      {"a value path ending at the slot; a set_reference naming no slot fills nothing",
       [&](model::Config&, model::StateMachine& n) {
         model::Action a = Act("set_reference");
         a.ValuePath = followed("self.next", 0, 0);
         // The path is copied before it is changed, then put back. With no hops and RefSlotIdx
         // set, it names the slot itself instead of passing through it, and that still counts as a
         // use for G6.
         auto vp = std::make_shared<model::PathExpr>(*a.ValuePath);
         vp->Hops.clear();
         vp->RefSlotIdx = model::ReferenceSlotIdx(0);
         a.ValuePath = vp;
         StateOf(n, 0).Events.push_back(EventOf("e", {a}));
       },
       {{"G6", Sprintf(g6, "Node", "next")}}},
      {"a seed count beside a load file; a min_active policy on a passive start",
       [&](model::Config&, model::StateMachine& n) {
         // One set-up triggers two independent rules: the seed of 5 beside the file gives L3, and
         // min_active with a passive initial state gives G10.
         n.Spawn = policy(model::SpawnStrategy::kMinActive, 5);
         n.LoadFile = "nodes.csv";
         StateOf(n, 0).PassiveOnEntry = true;
       },
       {{"L3", Sprintf(l3, "Node", int64_t{5}, "nodes.csv")},
        {"G10", Sprintf(g10, "Node", "idle")}}},
      {"a probability policy on a passive start: nothing",
       [&](model::Config&, model::StateMachine& n) {
         // Same passive start as above, but G10 concerns min_active alone.
         n.Spawn = policy(model::SpawnStrategy::kProbability, 0);
         StateOf(n, 0).PassiveOnEntry = true;
       },
       {}},
      {"no seed types and no relations: every type an orphan, every policy misplaced",
       [&](model::Config& cfg, model::StateMachine& n) {
         // Without seed types both machines are orphans. The G8 findings for both come before
         // Node's policy findings, so the orphan check covers the machines first.
         cfg.Plan.SeedTypes.clear();
         n.Spawn = policy(model::SpawnStrategy::kSeedOnly, 2);
         n.LoadFile = "nodes.csv";
       },
       {{"G8", Sprintf(g8, "Node")},
        {"G8", Sprintf(g8, "Leaf")},
        {"G9", Sprintf(g9, "Node")},
        {"L3", Sprintf(l3, "Node", int64_t{2}, "nodes.csv")}}},
      {"a spawn target is no orphan; a same-type or unresolved spawn counts for nothing",
       [&](model::Config& cfg, model::StateMachine&) {
         cfg.Plan.SeedTypes = {"Node"};
         model::Relation spawn;
         spawn.Kind = model::RelationKind::kSpawn;
         spawn.SourceEntity = "Node";
         spawn.TargetEntity = "Leaf";
         // push_back stores a copy, so the same object can be retargeted for the second relation
         // without touching the first.
         cfg.Plan.Relations.push_back(spawn);
         spawn.TargetEntity = "Node";
         cfg.Plan.Relations.push_back(spawn);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = Machine("Node", {"idle"});
    auto leaf = Machine("Leaf", {"on"});
    AddSlot(*node, "next", 0);
    auto cfg = Scenario({node, leaf});
    // The node was handed to Scenario as a shared pointer, so changes made here are seen through
    // the config too.
    c.wire(*cfg, *node);
    const issue::IssueList got = validateSpawnAndReferences(*cfg);
    EXPECT_EQ(Summary(got), c.want);
  }
}

}  // namespace
}  // namespace fen::validate
