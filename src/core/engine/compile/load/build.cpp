/*
 * Turns the authored records held by a ConfigBuilder into a Config by running a table of numbered
 * phases. Build creates the Config and a BuildState, and runPhases passes that state to each phase
 * in turn. The small adapters pick what a step needs out of the state and give every step the same
 * signature, so the driver knows only a function pointer and an error kind. Phases depend on their
 * position: later ones read what earlier ones left in the Config, in the rewritten raw records or
 * in the scratch fields of the state. Step records are built after the last phase, and
 * ConfigRewrites makes the two changes allowed on a Config that is already built.
 */
#include "core/engine/compile/load/build.h"

#include <algorithm>
#include <utility>

#include "core/engine/compile/load/catalog.h"
#include "core/engine/compile/load/crosschecks.h"
#include "core/engine/compile/load/desugar.h"
#include "core/engine/compile/load/handlers.h"
#include "core/engine/compile/load/linking.h"
#include "core/engine/compile/load/paths.h"
#include "core/engine/compile/load/policy.h"
#include "core/engine/compile/load/scheduling.h"
#include "core/engine/compile/load/statemachines.h"
#include "core/engine/compile/load/taxonomy.h"
#include "core/engine/compile/plan/plan.h"
#include "core/engine/model/relations/relations.h"
#include "core/engine/model/timing.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::load {

// One header line with the count, then each message on its own line indented by two spaces. With
// the messages "a" and "b" the text is "linkReferences found 2 error(s):\n  a\n  b". Positions are
// not part of the text.
std::string LinkError::Error() const {
  std::vector<std::string> messages;
  messages.reserve(Findings.size());
  for (const Finding& f : Findings) messages.push_back(f.Message);
  return Sprintf("linkReferences found %d error(s):\n  %s", Findings.size(),
                 JoinStrings(messages, "\n  "));
}

// ---------------------------------------------------------------------------------------------
// Phases built here.

namespace {

constexpr int64_t kDefaultCascadeDepth = 10;
constexpr int64_t kDefaultTurns = 100;
constexpr int64_t kMinTurns = 1;
constexpr int64_t kMaxTurns = 10000;
constexpr int64_t kHourNanos = int64_t{3600} * 1000 * 1000 * 1000;

}  // namespace

void applyCascadeDepthAndTurns(const authoring::RawConfig& raw, model::Config* cfg,
                               const log::Logger& logger) {
  // A negative depth gets the default just as zero does, and no warning is logged for it.
  cfg->MessageCascadeDepth =
      raw.MessageCascadeDepth > 0 ? raw.MessageCascadeDepth : kDefaultCascadeDepth;
  // Zero has to be caught before the clamp, which would otherwise turn an absent value into 1 and
  // log a warning about a setting nobody wrote.
  if (raw.DefaultTurns == 0) {
    cfg->DefaultTurns = kDefaultTurns;
    return;
  }
  // For example, -5 becomes 1, 20000 becomes 10000, and 250 stays as it is. Only a changed value
  // is logged.
  const int64_t clamped = std::clamp(raw.DefaultTurns, kMinTurns, kMaxTurns);
  if (clamped != raw.DefaultTurns) {
    logger.Warn("default_turns out of range; clamped", "config", raw.Name, "configured",
                raw.DefaultTurns, "clamped", clamped);
  }
  cfg->DefaultTurns = clamped;
}

// Needs the converted entity types, so it has to run after phase 11. An authored block has either
// been stored by phase 2 or ended the build there, so looking at raw alone is enough to know that
// the timing is settled.
void applyDefaultTiming(const authoring::RawConfig& raw, model::Config* cfg) {
  if (raw.Timing.has_value()) return;
  for (const auto& sm : cfg->StateMachines) {
    if (sm == nullptr) continue;
    // Only the fields of the entity type itself are looked at. The first timestamp field found
    // decides the matter and ends the search; with none, Timing stays unset.
    for (const model::Field& f : sm->Fields) {
      if (!f.IsTimestamp) continue;
      auto timing = std::make_shared<model::TimingConfig>();
      timing->TurnDuration = 24 * kHourNanos;
      timing->StartTime = timeutil::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0);
      cfg->Timing = std::move(timing);
      return;
    }
  }
}

// Replaces the unseen mark for good, so afterwards an untyped key can't be told from one typed as
// numeric. It therefore has to come after the phases that type the keys and resolve the payload
// conditions (16 to 22). Kinds already set are left alone.
void settlePayloadKinds(model::Config* cfg) {
  for (std::vector<model::TaxonomyIdx>& kinds : cfg->MessagePayloadDims) {
    for (model::TaxonomyIdx& k : kinds) {
      if (k == model::PayloadKindUnseen) k = model::PayloadKindNumeric;
    }
  }
}

void addUnresolvedMessageRelations(std::span<const model::Relation> relations, KeySet* keys) {
  for (const model::Relation& r : relations) {
    if (!r.Unresolved) continue;
    // Unresolved relations of other kinds are passed over and add no key here.
    if (r.Kind != model::RelationKind::kMessage &&
        r.Kind != model::RelationKind::kUpdateReference) {
      continue;
    }
    provenance::ConfigPath path = provenance::MachinePath(r.SourceEntity);
    // A relation without an event keeps the path of its entity type alone, even if it names a
    // state. With one, the key narrows to that event within its state.
    if (!r.SourceEvent.empty()) path = path.State(r.SourceState).Event(r.SourceEvent);
    // Several relations from one site give the same key, which the set holds once.
    keys->insert(path.Key());
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// The phase entries. Each adapts one step to the driver's signature.

Status cascadeDepthAndTurns(BuildState& s) {
  applyCascadeDepthAndTurns(s.builder->raw, s.config, *s.logger);
  return Ok();
}

Status parseTiming(BuildState& s) {
  const std::optional<authoring::RawTimingConfig>& block = s.builder->raw.Timing;
  // Leaving Timing unset here is what lets phase 12 supply a default later.
  if (!block.has_value()) return Ok();
  Result<model::TimingConfig> timing =
      model::ParseTimingConfig(block->TurnDuration, block->StartTime);
  if (!timing) return Fail(timing.error());
  s.config->Timing = std::make_shared<model::TimingConfig>(std::move(*timing));
  return Ok();
}

Status finalizeTaxonomies(BuildState& s) {
  // A missing declaration and a declared but empty list both reach finalizeTaxonomy as an empty
  // span, so it can't tell them apart.
  const std::optional<std::vector<std::string>>& declared = s.builder->order.Taxonomy;
  return finalizeTaxonomy(s.config,
                          declared.has_value() ? std::span<const std::string>(*declared)
                                               : std::span<const std::string>(),
                          s.logger);
}

Status orderTaxonomies(BuildState& s) {
  Result<std::vector<std::string>> order = TaxonomyOrder(s.config->Taxonomy);
  if (!order) return Fail(order.error());
  s.config->TaxonomyOrder = std::move(*order);
  return Ok();
}

Status checkTaxonomyCompleteness(BuildState& s) {
  return validateTaxonomyCompleteness(s.config->Taxonomy);
}

Status catalogs(BuildState& s) {
  if (s.builder->raw.Catalog.empty()) return Ok();
  Result<ConvertedCatalogs> converted =
      convertCatalogs(s.builder->raw.Catalog, s.builder->configDir);
  if (!converted) return Fail(converted.error());
  // Catalogs and fingerprints are stored together and only after the whole conversion succeeded,
  // so a failure leaves neither in the Config.
  s.config->Catalogs = std::move(converted->Catalogs);
  s.config->CatalogFingerprints = std::move(converted->Fingerprints);
  return Ok();
}

Status assets(BuildState& s) {
  if (s.builder->raw.Assets.empty()) return Ok();
  Result<AssetMap> converted = convertAssets(s.builder->raw.Assets);
  if (!converted) return Fail(converted.error());
  s.config->Assets = std::move(*converted);
  return Ok();
}

// The entity types with their slots, spawn policies and fields, in the declared order.
Status stateMachines(BuildState& s) {
  // Build always sets the key. A state put together by hand may lack it, and this check then gives
  // an error instead of reading an empty optional. The other phases that write to stored records
  // do the same.
  if (!s.key) return Fail("BUG: convertStateMachines needs the builder's write key");
  return convertStateMachines(s.builder->raw.StateMachines, s.config, s.builder->order, *s.key,
                              s.logger);
}

// Rewrites the raw entity types, so it must run before phase 11 converts them; a rewrite made
// later would not reach the converted records.
Status desugarUpdateRef(BuildState& s) {
  return desugarUpdateReference(s.builder->raw.StateMachines, s.builder->order);
}

Status desugarProbabilities(BuildState& s) {
  desugarRawProbabilities(s.builder->raw.StateMachines);
  return Ok();
}

Status defaultTiming(BuildState& s) {
  applyDefaultTiming(s.builder->raw, s.config);
  return Ok();
}

Status references(BuildState& s) {
  // The unresolved keys gathered here go into the same set that phases 16 and 28 add to.
  if (!s.key) return Fail("BUG: linkReferences needs the builder's write key");
  return linkReferences(s.builder->raw.StateMachines, *s.config, s.builder->source,
                        &s.unresolvedKeys, *s.key);
}

Status pathExpressions(BuildState& s) {
  if (!s.key) return Fail("BUG: linkPathExpressions needs the builder's write key");
  return linkPathExpressions(s.builder->raw.StateMachines, *s.config, *s.key);
}

Status handlers(BuildState& s) {
  if (!s.key) return Fail("BUG: convertAllHandlers needs the builder's write key");
  // The pending payload conditions collected here point into handlers stored in the Config. Until
  // phase 22 has used them, those handlers must not be moved or reallocated.
  return convertAllHandlers(s.builder->raw.StateMachines, *s.config, *s.key,
                            &s.pendingPayloadConds, s.logger, &s.unresolvedKeys);
}

Status handlerPathExpressions(BuildState& s) {
  if (!s.key) return Fail("BUG: linkHandlerPathExpressions needs the builder's write key");
  return linkHandlerPathExpressions(s.builder->raw.StateMachines, *s.config, *s.key);
}

Status payloadConditions(BuildState& s) {
  if (!s.key) return Fail("BUG: resolvePayloadConditions needs the builder's write key");
  return resolvePayloadConditions(*s.config, *s.key, &s.pendingPayloadConds);
}

Status handlerOnlyFields(BuildState& s) {
  return validateHandlerOnlyFields(s.builder->raw.StateMachines);
}

Status valueFromSender(BuildState& s) {
  if (!s.key) return Fail("BUG: validateValueFromSender needs the builder's write key");
  return validateValueFromSender(s.builder->raw.StateMachines, *s.config, *s.key);
}

Status sourceSender(BuildState& s) {
  return validateSourceSender(s.builder->raw.StateMachines, *s.config);
}

Status bindings(BuildState& s) { return validateBindings(s.builder->raw.StateMachines, *s.config); }

Status settleKinds(BuildState& s) {
  settlePayloadKinds(s.config);
  return Ok();
}

// The relations of the linked Config and the schedule plan made from them (Plan and
// Stepped). The plan keeps the relations; the phases after this one read them there.
Status relationsAndSchedule(BuildState& s) {
  // The relations are built as an argument, so they are complete before FinalizeSchedule starts.
  // They come from the Config as the linking phases left it, including when some of those reported
  // errors.
  return plan::FinalizeSchedule(*s.config, relations::BuildRelations(s.config), *s.logger);
}

Status unresolvedMessageRelations(BuildState& s) {
  // Reads the relations out of the plan, so it depends on phase 27 having stored them there.
  addUnresolvedMessageRelations(s.config->Plan.Relations, &s.unresolvedKeys);
  return Ok();
}

Status policyTables(BuildState& s) {
  if (s.builder->raw.PolicyTables.empty()) return Ok();
  // Entity types don't exist yet at phase 8, so the converted policies wait in unboundPolicies
  // until phase 13 links them to states.
  return convertPolicyTables(s.builder->raw.PolicyTables, s.builder->order.PolicyTables,
                             s.config, &s.unboundPolicies, s.logger);
}

Status linkPolicies(BuildState& s) {
  if (!s.key) return Fail("BUG: linkPolicyTables needs the builder's write key");
  return linkPolicyTables(s.builder->raw.StateMachines, s.config, &s.unboundPolicies, *s.key);
}

// The regime is stored whether or not its block converts (the all-default one on error).
Status scheduling(BuildState& s) {
  auto [regime, st] = convertScheduling(s.builder->raw.Scheduling, *s.logger);
  // Stored before the status is returned, so phase 25 and the clock checks after it have a regime
  // to work on even when the conversion failed.
  s.config->Regime = regime;
  return st;
}

Status regime(BuildState& s) { return validateRegime(s.config->Regime); }

Status eventClockHistory(BuildState& s) { return validateEventClockHistory(*s.config); }

// Phase 29, also re-applied by the clock override.
Status eventClockStateDefaults(BuildState& s) {
  if (!s.key) return Fail("BUG: applyEventClockStateDefaults needs the builder's write key");
  return applyEventClockStateDefaults(*s.config, *s.key, *s.logger);
}

using K = PhaseKind;

// clang-format off
constexpr Phase kPhases[] = {
  { 1, "cascade depth and default turns",             K::kNoError,   "",                                 cascadeDepthAndTurns},
  { 2, "ParseTimingConfig",                           K::kFatal,     "",                                 parseTiming},
  { 3, "finalizeTaxonomy",                            K::kFatal,     "",                                 finalizeTaxonomies},
  { 4, "TaxonomyOrder",                               K::kFatal,     "resolving taxonomy order",         orderTaxonomies},
  { 5, "validateTaxonomyCompleteness",                K::kFatal,     "",                                 checkTaxonomyCompleteness},
  { 6, "convertCatalogs",                             K::kFatal,     "converting catalogs",              catalogs},
  { 7, "convertAssets",                               K::kFatal,     "converting assets",                assets},
  { 8, "convertPolicyTables",                         K::kFatal,     "converting policy tables",         policyTables},
  { 9, "desugarUpdateReference",                      K::kFatal,     "desugaring update_reference",      desugarUpdateRef},
  {10, "desugarRawProbabilities",                     K::kNoError,   "",                                 desugarProbabilities},
  {11, "convertStateMachines",                        K::kFatal,     "",                                 stateMachines},
  {12, "default timing",                              K::kNoError,   "",                                 defaultTiming},
  {13, "linkPolicyTables",                            K::kFatal,     "linking policy tables",            linkPolicies},
  {14, "linkReferences",                              K::kCollected, "linking references",               references},
  {15, "linkPathExpressions",                         K::kCollected, "linking path expressions",         pathExpressions},
  {16, "convertAllHandlers",                          K::kCollected, "converting handlers",              handlers},
  {17, "linkHandlerPathExpressions",                  K::kCollected, "linking handler path expressions", handlerPathExpressions},
  {18, "validateHandlerOnlyFields",                   K::kCollected, "",                                 handlerOnlyFields},
  {19, "validateValueFromSender",                     K::kCollected, "",                                 valueFromSender},
  {20, "validateSourceSender",                        K::kCollected, "",                                 sourceSender},
  {21, "validateBindings",                            K::kCollected, "",                                 bindings},
  {22, "resolvePayloadConditions",                    K::kCollected, "",                                 payloadConditions},
  {23, "settle payload kinds",                        K::kNoError,   "",                                 settleKinds},
  {24, "convertScheduling",                           K::kCollected, "converting scheduling",            scheduling},
  {25, "validateRegime",                              K::kCollected, "",                                 regime},
  {26, "event clock against bounded field history",   K::kCollected, "",                                 eventClockHistory},
  {27, "BuildRelations and FinalizeSchedule",         K::kCollected, "",                                 relationsAndSchedule},
  {28, "unresolved message relations",                K::kNoError,   "",                                 unresolvedMessageRelations},
  {29, "applyEventClockStateDefaults",                K::kCollected, "",                                 eventClockStateDefaults},
};
// clang-format on

static_assert(std::size(kPhases) == 29);
// Phase numbers start at 1 and table indexes at 0, so phase 21 sits at index 20. If a reordering
// moves bindings, the build breaks here, before the raw entity types could be released at the
// wrong point. A new phase that reads them must come no later than this one, or the constant and
// this check must move with it.
static_assert(kPhases[kLastRawMachinesPhase - 1].run == bindings);

// With the wrap "linking references", an error "x" becomes "linking references: x", and the
// original stays reachable through the wrapping. An empty wrap returns the error untouched.
Error wrapPhaseError(const Phase& p, Error err) {
  if (p.wrap.empty()) return err;
  return Errorf("%s: %w", p.wrap, err);
}

}  // namespace

std::span<const Phase> BuildPhases() { return kPhases; }

// The answer names the last part finished before the failing phase. A failure in phase 8 gives
// kAssets, because catalogs (6) and assets (7) are done; one in phase 13 gives kEntityTypes. The
// tests go upwards and the first match wins, so inserting or renumbering a phase means adjusting
// these bounds too.
model::BuildExtent ExtentBefore(int phase) {
  using E = model::BuildExtent;
  if (phase <= 5) return E::kRoot;  // the timing, then the taxonomies
  if (phase == 6) return E::kTaxonomies;
  if (phase == 7) return E::kCatalogs;
  if (phase == 8) return E::kAssets;
  if (phase <= 11) return E::kPolicyTables;  // desugaring, then the entity types
  if (phase <= 13) return E::kEntityTypes;   // linking the policy tables
  return E::kAll;                            // no later phase is fatal
}

// The same state goes through all the phases, and a collected error doesn't stop the later ones
// from running. A caller may pass its own list of phases; release and extent go by each phase's
// number, not by its place in the list.
BuildResult runPhases(BuildState& state, std::span<const Phase> phases) {
  BuildResult out;
  std::vector<Error> collected;
  for (const Phase& p : phases) {
    Status st = p.run(state);
    // The decoded entity types are read by no phase after this one: a builder is used
    // once, so their storage goes before the relations and the plan are made.
    if (p.number == kLastRawMachinesPhase && state.builder != nullptr) {
      // Swapping with an empty temporary hands the storage over to be freed at the end of this
      // statement. It happens before the status is looked at, so a failure in that phase doesn't
      // prevent the release.
      authoring::NameMap<authoring::RawStateMachine>().swap(state.builder->raw.StateMachines);
    }
    if (st) continue;
    Error err = st.error();
    // Returning here leaves out any errors collected so far. In kPhases none can be lost, since
    // the last fatal phase (13) comes before the first collected one (14).
    if (p.kind == PhaseKind::kFatal) {
      out.Err = wrapPhaseError(p, std::move(err));
      out.Extent = ExtentBefore(p.number);
      return out;
    }
    collected.push_back(wrapPhaseError(p, std::move(err)));
  }
  // Reached only when no fatal phase failed, so Extent keeps its default kAll even if collected
  // errors are joined below.
  out.unresolvedKeys = std::move(state.unresolvedKeys);
  out.Err = Join(collected);
  return out;
}

namespace {

void buildHandlerStepRecords(std::vector<model::MessagesAccepted>& groups) {
  for (model::MessagesAccepted& g : groups) {
    for (model::Handler& h : g.Handlers) model::BuildStepRecords(h);
  }
}

// The step records of every event and handler, built after the last phase: they view the
// authored records, which no later step changes.
void buildStepRecords(model::Config& cfg, model::WriteKey key) {
  // Also runs on a Config cut short by a fatal phase, so it covers whatever entity types exist and
  // skips empty slots. Handlers sit at two levels, on the entity type and on each state, and both
  // are visited.
  for (const auto& smp : cfg.StateMachines) {
    if (smp == nullptr) continue;
    model::StateMachine& sm = model::Mutable(smp, key);
    buildHandlerStepRecords(sm.MessagesAccepted);
    for (const auto& stp : sm.States) {
      if (stp == nullptr) continue;
      model::State& st = model::Mutable(stp, key);
      for (model::Event& ev : st.Events) model::BuildStepRecords(ev);
      buildHandlerStepRecords(st.MessagesAccepted);
    }
  }
}

}  // namespace

// Fills in by hand what the phases expect to find: the name, the lowered taxonomy, the dimension
// registry and the metadata. The state holds plain pointers to the builder, the Config and the
// logger; the shared pointers kept here and in the builder keep the last two alive throughout.
BuildResult ConfigBuilder::Build() {
  auto cfg = std::make_shared<model::Config>();
  cfg->Name = raw.Name;
  cfg->Taxonomy = lowerTaxonomy(raw.Taxonomy);
  cfg->Dimensions = model::NewDimensionRegistry();
  if (raw.Metadata.has_value()) cfg->Metadata = std::make_shared<model::Metadata>(*raw.Metadata);
  // MessageCascadeDepth and DefaultTurns are set by phase 1.

  if (logger == nullptr) logger = log::Default();
  BuildState state;
  state.builder = this;
  state.config = cfg.get();
  state.key = Key();
  state.logger = logger.get();
  BuildResult out = runPhases(state, kPhases);
  // Not conditional on out.Err, so a partial Config gets its step records as well.
  buildStepRecords(*cfg, Key());
  out.Config = std::move(cfg);
  return out;
}

Status ConfigRewrites::ClockOverride(const std::shared_ptr<const model::Config>& cfg,
                                     model::ClockMode clock, const log::Logger* logger) {
  if (cfg == nullptr) return Ok();
  // Has to be a named local: logger points at what it provides until the function returns.
  const log::LoggerOrDefault log_to(logger);
  logger = log_to.get();
  const model::WriteKey key;
  model::Config& c = model::Mutable(*cfg, key);
  // The new clock is written before the defaults are applied, since they work on this same Config.
  // If they fail, the clock stays changed and the caller gets the error.
  c.Regime.Clock = clock;
  return applyEventClockStateDefaults(c, key, *logger);
}

bool ConfigRewrites::StoreRebuiltPlan(const std::shared_ptr<const model::Config>& cfg,
                                      model::ExecutionPlan plan) {
  // A null Config also gives false. An existing plan is recognised by its partitions alone, so a
  // plan that holds relations but no partitions is replaced as a whole.
  if (cfg == nullptr || !cfg->Plan.Partitions.empty()) return false;
  model::Mutable(*cfg, model::WriteKey()).Plan = std::move(plan);
  return true;
}

}  // namespace fen::load
