/*
 * Checks the build of a model Config from its decoded form: the phase driver with its error
 * handling, single phases called alone, the whole builder, and later rewrites of a finished
 * Config. The driver tests hand runPhases tables of stub phases that append their number through
 * g_ran, so a test points g_ran at its own vector before the run and then compares the exact
 * order. The builder tests call ConfigBuilder::Build on fields set by hand or on YAML passed
 * through ResolveSource. Static assertions stop the compile if build scratch turns up in the
 * model.
 */
#include "core/engine/compile/load/build.h"
#include "core/engine/compile/load/loadconfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::load {
namespace {

// The build's scratch lives in its state, not in the published model: the queue of payload
// conditions (pointers into handlers being rewritten) and the unbound policies.
template <class C>
concept HoldsPendingConditions = requires(C c) { c.PendingPayloadConds; };
// Either member alone satisfies this, so the negated assertion below demands that both are absent.
template <class T>
concept HoldsUnboundPolicies = requires(T t) { t.RawPolicies; } || requires(T t) {
  t.PolicyOrder;
};
static_assert(!HoldsPendingConditions<model::Config>);
static_assert(!HoldsUnboundPolicies<model::PolicyTable>);
// The positive half: the scratch is reachable on BuildState under these names, so a rename there
// has to be repeated here.
static_assert(requires(BuildState s) {
  s.pendingPayloadConds;
  s.unboundPolicies;
});

// The driver's tests run tables of their own; each phase records that it ran.
std::vector<int>* g_ran = nullptr;
// One shared error value, so that a test can ask Is(err, kBoom) and prove that wrapping and
// joining keep the cause findable.
const Error kBoom = NewError("boom");

Status ok1(BuildState&) {
  g_ran->push_back(1);
  return Ok();
}
Status fails2(BuildState&) {
  g_ran->push_back(2);
  return Fail(kBoom);
}
// Leaves a key in the state before it fails, which lets a test see whether the keys of a failed
// build reach the result. Its error is typed, so As can fetch it back out of a join.
Status links3(BuildState& s) {
  g_ran->push_back(3);
  s.unresolvedKeys.insert("sm=Order");
  return Fail(Error::Typed(
      LinkError{{{"reference \"x\" on machine \"Order\": cannot resolve entity type", {4, 7}}}}));
}
// The message brings its own prefix, to go with the empty context string in its table row.
Status plain4(BuildState&) {
  g_ran->push_back(4);
  return Fail(NewError("validateBindings: bad binding"));
}

TEST(BuildTest, FatalPhaseEndsTheBuild) {
  std::vector<int> ran;
  g_ran = &ran;
  // The fourth entry of a row is the context put before the phase's error: "resolving taxonomy
  // order" and "boom" give "resolving taxonomy order: boom".
  const Phase phases[] = {
      {1, "one", PhaseKind::kNoError, "", ok1},
      {2, "two", PhaseKind::kFatal, "resolving taxonomy order", fails2},
      {3, "three", PhaseKind::kCollected, "linking references", links3},
  };
  BuildState state;
  // Seeded so that the empty key set at the end shows that a fatal error withholds the keys, not
  // that there were none.
  state.unresolvedKeys.insert("sm=Earlier");
  BuildResult got = runPhases(state, phases);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.Message(), "resolving taxonomy order: boom");
  EXPECT_TRUE(Is(got.Err, kBoom));
  EXPECT_TRUE(got.unresolvedKeys.empty());
}

TEST(BuildTest, CollectedPhasesAllRunAndJoin) {
  std::vector<int> ran;
  g_ran = &ran;
  // The numbers are out of order on purpose: phases run, and their errors are joined, in table
  // order.
  const Phase phases[] = {
      {3, "three", PhaseKind::kCollected, "linking references", links3},
      {1, "one", PhaseKind::kNoError, "", ok1},
      {4, "four", PhaseKind::kCollected, "", plain4},
      {2, "two", PhaseKind::kCollected, "converting scheduling", fails2},
  };
  BuildState state;
  BuildResult got = runPhases(state, phases);
  EXPECT_EQ(ran, (std::vector<int>{3, 1, 4, 2}));
  ASSERT_TRUE(got.Err);
  // One error after another, separated by line feeds. The empty context of phase 4 adds no prefix,
  // not even a colon.
  EXPECT_EQ(got.Err.Message(),
            "linking references: linkReferences found 1 error(s):\n"
            "  reference \"x\" on machine \"Order\": cannot resolve entity type\n"
            "validateBindings: bad binding\n"
            "converting scheduling: boom");
  const LinkError* link = As<LinkError>(got.Err);
  ASSERT_NE(link, nullptr);
  ASSERT_EQ(link->Findings.size(), 1u);
  EXPECT_EQ(link->Findings[0].Position, (provenance::Position{4, 7}));
  EXPECT_TRUE(Is(got.Err, kBoom));
  // Unlike after a fatal phase, the keys gathered on the way are handed out beside the error.
  EXPECT_EQ(got.unresolvedKeys, (KeySet{"sm=Order"}));

  // Runs on the same state as before: the earlier failures do not carry over into a new run.
  const Phase quiet[] = {{1, "one", PhaseKind::kCollected, "x", ok1}};
  EXPECT_FALSE(runPhases(state, quiet).Err);
}

// The header counts the findings and each follows on its own line, indented by two spaces. The
// position {2, 1} of the second does not show in the text.
TEST(BuildTest, LinkErrorText) {
  LinkError two{{{"first", {}}, {"second", {2, 1}}}};
  EXPECT_EQ(two.Error(), "linkReferences found 2 error(s):\n  first\n  second");
}

model::Field MakeField(std::string name, bool timestamp) {
  model::Field f;
  f.Name = std::move(name);
  f.IsTimestamp = timestamp;
  return f;
}

TEST(BuildTest, DefaultTimingForTimestampFields) {
  // The timestamp flag sits on the second field, so a search that stops at the first one finds
  // nothing.
  auto machine = [](bool timestamp) {
    auto sm = std::make_shared<model::StateMachine>();
    sm->Fields = {MakeField("ID", false), MakeField("placed_at", timestamp)};
    return sm;
  };
  model::Config cfg;
  // Only the last machine has a timestamp field, so the search must pass both a machine without
  // one and a null entry.
  cfg.StateMachines = {machine(false), nullptr, machine(true)};
  authoring::RawConfig raw;
  applyDefaultTiming(raw, &cfg);
  ASSERT_NE(cfg.Timing, nullptr);
  // A day in nanoseconds, 86,400,000,000,000. The int64_t operand comes first so that the whole
  // product is computed in 64 bits.
  EXPECT_EQ(cfg.Timing->TurnDuration, int64_t{24} * 3600 * 1000 * 1000 * 1000);
  EXPECT_EQ(timeutil::FormatRFC3339(cfg.Timing->StartTime), "2024-01-01T00:00:00Z");

  // A timing block is the author's; no timestamp field, no timing.
  model::Config authored;
  authored.StateMachines = {machine(true)};
  // An empty block is enough to hold the default back; what counts is that the block is present.
  raw.Timing.emplace();
  applyDefaultTiming(raw, &authored);
  EXPECT_EQ(authored.Timing, nullptr);

  model::Config plain;
  plain.StateMachines = {machine(false)};
  // Takes a fresh RawConfig because raw has had a timing block since the step above.
  applyDefaultTiming(authoring::RawConfig{}, &plain);
  EXPECT_EQ(plain.Timing, nullptr);
}

// Only the unseen marker is replaced; a real taxonomy index and the dimension marker keep their
// place and value.
TEST(BuildTest, UnseenPayloadKindsBecomeNumeric) {
  model::Config cfg;
  const model::MessageIdx m0{0}, m3{3};
  const model::TaxonomyIdx tax2{2};
  cfg.PayloadDimsFor(m0) = {model::PayloadKindUnseen, tax2, model::PayloadKindDimension};
  cfg.PayloadDimsFor(m3) = {model::PayloadKindUnseen};
  settlePayloadKinds(&cfg);
  EXPECT_EQ(cfg.PayloadDimsFor(m0),
            (std::vector<model::TaxonomyIdx>{model::PayloadKindNumeric, tax2,
                                             model::PayloadKindDimension}));
  EXPECT_EQ(cfg.PayloadDimsFor(m3), (std::vector<model::TaxonomyIdx>{model::PayloadKindNumeric}));
}

// Two relation kinds count, kMessage and kUpdateReference, and only while unresolved. An empty
// event drops the state from the key as well, leaving "sm=Order".
TEST(BuildTest, UnresolvedMessageRelationKeys) {
  using RK = model::RelationKind;
  auto rel = [](RK kind, bool unresolved, std::string state, std::string event) {
    model::Relation r;
    r.Kind = kind;
    r.SourceEntity = "Order";
    r.SourceState = std::move(state);
    r.SourceEvent = std::move(event);
    r.Unresolved = unresolved;
    return r;
  };
  const std::vector<model::Relation> rels = {
      rel(RK::kMessage, true, "open", "ship"),
      rel(RK::kUpdateReference, true, "open", "pay"),
      rel(RK::kMessage, true, "open", ""),  // from a state-level handler: the bare type
      rel(RK::kMessage, false, "open", "resolved"),
      rel(RK::kSpawn, true, "open", "spawned"),
      rel(RK::kReference, true, "", ""),
  };
  // The key already present must survive, since the call adds to the set and does not replace it.
  KeySet keys{"sm=Earlier"};
  addUnresolvedMessageRelations(rels, &keys);
  EXPECT_EQ(keys, (KeySet{"sm=Earlier", "sm=Order|state=open|event=ship",
                          "sm=Order|state=open|event=pay", "sm=Order"}));
}

TEST(BuildTest, BuildFillsTheNewConfig) {
  ConfigBuilder b;
  b.raw.Name = "shop";
  b.raw.DefaultTurns = 7;
  b.raw.MessageCascadeDepth = 4;
  // The empty second string leaves the start time open, and the default start checked below fills
  // it.
  b.raw.Timing = authoring::RawTimingConfig{"1h", ""};
  BuildResult got = b.Build();
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_NE(got.Config, nullptr);
  EXPECT_EQ(got.Config->Name, "shop");
  EXPECT_EQ(got.Config->DefaultTurns, 7);
  EXPECT_EQ(got.Config->MessageCascadeDepth, 4);
  ASSERT_NE(got.Config->Timing, nullptr);
  EXPECT_EQ(timeutil::FormatRFC3339(got.Config->Timing->StartTime), "2024-01-01T00:00:00Z");

  // The timing phase is fatal and returns its error as it stands.
  ConfigBuilder bad;
  bad.raw.Name = "shop";
  bad.raw.Timing = authoring::RawTimingConfig{"0s", ""};
  got = bad.Build();
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.Message(), "timing: turn_duration must be positive, got 0s");
  // A failed build still returns the Config as far as it got: the name is set, the timing is not.
  // Success is therefore told by Err, not by a non-null Config.
  ASSERT_NE(got.Config, nullptr);
  EXPECT_EQ(got.Config->Name, "shop");
  EXPECT_EQ(got.Config->Timing, nullptr);
}

// The decoded entity types are released during the build, once no phase reads them; the
// Config holds all of them, converted.
TEST(BuildTest, BuildReleasesTheDecodedEntityTypes) {
  Resolved res = ResolveSource(
      "type: fenwold_scenario\nname: t\nstate_machines:\n"
      "  Order:\n    init_state: open\n    states:\n"
      "      open:\n        events:\n          - name: pay\n"
      "            actions: [{type: transition, state: done}]\n"
      "      done: {terminal: true}\n",
      "");
  ASSERT_TRUE(res.Builder.has_value());
  ASSERT_EQ(res.Builder->raw.StateMachines.size(), 1u);
  BuildResult got = res.Builder->Build();
  ASSERT_FALSE(got.Err) << got.Err.Message();
  // Build empties this map in the builder itself, so nothing may count on reading the raw entity
  // types afterwards.
  EXPECT_TRUE(res.Builder->raw.StateMachines.empty());
  ASSERT_EQ(got.Config->StateMachines.size(), 1u);
  EXPECT_EQ(got.Config->StateMachines[0]->Name, "Order");
}

TEST(ConfigRewritesTest, ClockOverrideAndRestoredPlan) {
  // Created as a non-const object, because the rewrites change it through a pointer to const,
  // which is undefined for an object that was created const.
  auto built = std::make_shared<model::Config>();
  built->Regime.Work = model::WorkMode::kFrame;
  built->Regime.Order = model::OrderMode::kFixed;
  const std::shared_ptr<const model::Config> cfg = built;

  // The clock override rewrites the clock alone.
  EXPECT_TRUE(ConfigRewrites::ClockOverride(cfg, model::ClockMode::kEvent));
  EXPECT_EQ(cfg->Regime.Clock, model::ClockMode::kEvent);
  EXPECT_EQ(cfg->Regime.Work, model::WorkMode::kFrame);
  EXPECT_EQ(cfg->Regime.Order, model::OrderMode::kFixed);
  // A null Config counts as success here, whereas StoreRebuiltPlan answers false for one.
  EXPECT_TRUE(ConfigRewrites::ClockOverride(nullptr, model::ClockMode::kTick));

  // A restore stores a rebuilt plan only in a Config that has none.
  using model::EntityTypeIdx;
  const std::vector<std::vector<EntityTypeIdx>> joined{{EntityTypeIdx{0}, EntityTypeIdx{1}}};
  model::ExecutionPlan plan;
  plan.Partitions = joined;
  plan.Independent = {};
  EXPECT_TRUE(ConfigRewrites::StoreRebuiltPlan(cfg, plan));
  EXPECT_EQ(cfg->Plan.Partitions, joined);
  model::ExecutionPlan other;
  // Splits the two types that the first plan joins, so an overwrite would show in the comparison
  // below.
  other.Partitions = {{EntityTypeIdx{0}}, {EntityTypeIdx{1}}};
  EXPECT_FALSE(ConfigRewrites::StoreRebuiltPlan(cfg, other));
  EXPECT_EQ(cfg->Plan.Partitions, joined);
  EXPECT_FALSE(ConfigRewrites::StoreRebuiltPlan(nullptr, plan));
}

}  // namespace
}  // namespace fen::load
