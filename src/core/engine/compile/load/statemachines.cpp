/*
 * Builds the Config's entity types from their authored blocks, one at a time, and stops at the
 * first error. For each name the walk hands the authored block and its declared state names to the
 * single-type conversion, which fills a private record: slots first, then fields and their
 * expansions, then states, then timestamp triggers. Later steps read what earlier ones stored, so
 * the sequence matters. The dimension registry is shared: it hangs off the Config, and every type
 * converted adds to the same one. The spawn check touches neither Config nor registry.
 */
#include "core/engine/compile/load/statemachines.h"

#include <utility>

#include "core/engine/compile/load/fields.h"
#include "core/engine/compile/load/states.h"
#include "platform/text/text.h"

namespace fen::load {

namespace {

// Lives at namespace scope so that the reference taken in convertStateMachines can bind to it
// without a copy or a dangling temporary.
const std::vector<std::string> kNoStates;

}  // namespace

Status convertStateMachines(const model::NameMap<authoring::RawStateMachine>& machines,
                            model::Config* cfg, const DeclOrder& order, model::WriteKey key,
                            const log::Logger* logger) {
  // Each name returned must be a key of machines, because the lookup below dereferences the find
  // result unchecked.
  for (const std::string& name : declaredKeyOrder(order.StateMachines, machines)) {
    auto states = order.States.find(name);
    const std::vector<std::string>& declaredStates =
        states == order.States.end() ? kNoStates : states->second;
    if (Status s =
            convertSingleMachine(name, declaredStates, cfg, machines.find(name)->second, key,
                                 logger);
        !s) {
      return s;
    }
  }
  return Ok();
}

Status convertSingleMachine(const std::string& name, const std::vector<std::string>& declaredStates,
                            model::Config* cfg, const authoring::RawStateMachine& raw,
                            model::WriteKey key, const log::Logger* logger) {
  if (name.empty()) return Fail("state machine name is empty");

  // The type under construction; it joins the Config only once every step has passed.
  auto sm = std::make_shared<model::StateMachine>();
  sm->Name = name;
  sm->LoadFile = raw.LoadFile;
  sm->References = raw.References.Names();

  if (raw.Spawn.has_value()) {
    Result<std::shared_ptr<const model::SpawnPolicy>> spawn = convertSpawnPolicy(name, *raw.Spawn);
    if (!spawn) return Fail(spawn.error());
    sm->Spawn = std::move(*spawn);
  }

  sm->ReferenceSlots.reserve(sm->References.size());
  for (const std::string& ref : sm->References) {
    // The size is read before the push, so it is the position the new slot will take. For owner,
    // shop, owner the slots are 0, 1, 2 and the second owner overwrites index 0 with 2.
    sm->ReferenceIndex[ref] =
        model::ReferenceSlotIdx(static_cast<int64_t>(sm->ReferenceSlots.size()));
    sm->ReferenceSlots.push_back(model::ReferenceSlot{ref, model::kNoEntityType});
  }

  sm->Passive = raw.Passive;

  sm->CollectionSlots.reserve(raw.Collections.size());
  for (const authoring::RawCollectionSlot& c : raw.Collections) {
    sm->CollectionIndex[c.Name] =
        model::CollectionSlotIdx(static_cast<int64_t>(sm->CollectionSlots.size()));
    sm->CollectionSlots.push_back(model::CollectionSlot{c.Name, {model::kNoEntityType}});
  }

  // Created by the first type that gets here and reused by later ones. It stays in the Config even
  // if this type then fails.
  if (cfg->Dimensions == nullptr) cfg->Dimensions = model::NewDimensionRegistry();
  model::DimensionRegistry& dims = model::Mutable(cfg->Dimensions, key);
  Result<std::vector<model::Field>> fields =
      convertFields(cfg->Taxonomy, cfg->Catalogs, &dims, raw.Fields);
  if (!fields) return Fail(Errorf("state machine %q: %w", name, fields.error()));
  sm->Fields = std::move(*fields);
  // Families expand before histories, and the mapping comes last because it must cover the fields
  // both expansions produce.
  if (Status s = expandFamilies(sm.get(), raw.Fields.Families, cfg->Catalogs); !s) return s;
  if (Status s = expandHistories(sm.get()); !s) return s;
  if (Status s = buildFieldMapping(sm.get()); !s) return s;

  // In scope for the states: cfg (the Config under construction: taxonomies, catalogs,
  // message names), dims (its dimension registry, writable), sm (this type, its fields and
  // FieldIndex final), raw (the authored block: raw.States, raw.MessagesAccepted),
  // declaredStates (the state names in document order) and key (write access to records
  // once stored const).
  // states, events and actions are converted here
  if (Status s = convertStates(raw.States, declaredStates, *sm, *cfg, dims, logger); !s) {
    return s;
  }

  if (Status s = resolveTimestampTriggers(sm.get(), raw.Fields.Timestamp, key); !s) return s;

  // Taken before the push, so the index equals the type's position in StateMachines; sm is empty
  // after the move.
  cfg->StateMachineIndex[name] =
      model::EntityTypeIdx(static_cast<int64_t>(cfg->StateMachines.size()));
  cfg->StateMachines.push_back(std::move(sm));
  return Ok();
}

Result<std::shared_ptr<const model::SpawnPolicy>> convertSpawnPolicy(
    std::string_view name, const authoring::RawSpawnPolicy& raw) {
  auto p = std::make_shared<model::SpawnPolicy>();
  p->Seed = raw.Seed;
  // Zero counts as "not given" for min_active, while probability is optional and so counts even
  // when it is 0. A negative min_active is therefore a strategy here and reaches its own range
  // message below.
  const bool minActive = raw.MinActive != 0;
  const bool probability = raw.Probability.has_value();
  if (minActive) {
    p->Strategy = model::SpawnStrategy::kMinActive;
    p->MinActive = raw.MinActive;
  }
  if (probability) {
    p->Strategy = model::SpawnStrategy::kProbability;
    p->Probability = *raw.Probability;
  }
  if (minActive && probability) {
    return Fail(Sprintf(
        "state machine %q: spawn block declares multiple strategies (min_active, probability "
        "are mutually exclusive)",
        name));
  }
  // A written seed of 0 looks the same as no seed, so {seed: 0} alone ends here; a negative seed
  // passes on to the next check.
  if (!minActive && !probability && raw.Seed == 0) {
    return Fail(
        Sprintf("state machine %q: spawn block declares neither a seed nor a strategy (min_active, "
                "probability)",
                name));
  }
  if (raw.Seed < 0) {
    return Fail(
        Sprintf("state machine %q: spawn seed must be non-negative, got %d", name, raw.Seed));
  }
  if (raw.MinActive < 0) {
    return Fail(Sprintf("state machine %q: spawn min_active must be non-negative, got %d", name,
                        raw.MinActive));
  }
  // Written so that NaN fails too.
  if (probability && !(*raw.Probability > 0 && *raw.Probability <= 1)) {
    return Fail(Sprintf("state machine %q: spawn probability must be in (0, 1], got %v", name,
                        *raw.Probability));
  }
  if (raw.Count != 0 && !probability) {
    return Fail(
        Sprintf("state machine %q: spawn count is only valid together with probability", name));
  }
  if (raw.Count < 0) {
    return Fail(
        Sprintf("state machine %q: spawn count must be non-negative, got %d", name, raw.Count));
  }
  // An omitted count and a written 0 both become 1, so {probability: 0.2} yields Count 1. Without
  // probability, Count keeps its default.
  if (probability) p->Count = raw.Count == 0 ? 1 : raw.Count;
  return p;
}

}  // namespace fen::load
