// Pass 11: wiring between entity types that compiles but makes a run quietly wrong:
// population scans of the wrong type, match fields that can never be equal, spawned
// references fed from the wrong type, self-references never set, types nothing creates, and
// spawn policies that cannot apply.
#include <set>
#include <string>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/passes.h"
#include "core/engine/model/relations/relations.h"

namespace fen::validate {

namespace rules = issue::rules;
using issue::ForPath;
using provenance::ConfigPath;

namespace {

// Gives the word used for a value type in G3 messages. A number outside the enum falls out of the
// switch and is printed as it is, so 9 becomes ValueType(9).
std::string valueTypeWord(model::ValueTypeEnum t) {
  switch (t) {
    case model::ValueTypeEnum::kInt:
      return "int";
    case model::ValueTypeEnum::kFloat:
      return "float";
    case model::ValueTypeEnum::kDimension:
      return "dimension";
  }
  return Sprintf("ValueType(%d)", static_cast<int64_t>(t));
}

// Returns null both for an index out of range and for an empty entry, so callers need one test for
// either. The config keeps ownership of the machine.
const model::StateMachine* machineAt(const model::Config& cfg, model::EntityTypeIdx i) {
  return validIndex(i, length(cfg.StateMachines)) ? cfg.StateMachines[i.pos()].get() : nullptr;
}
// Lets the path walk pass a raw position, which may be negative or past the end, without
// converting it first.
const model::StateMachine* machineAt(const model::Config& cfg, int64_t i) {
  return machineAt(cfg, model::EntityTypeIdx(i));
}

using MachineActionVisitor = std::function<void(const model::StateMachine&, int64_t,
                                                const model::Action&, const std::string&)>;

// Every action of every entity type, types in order, each in the action walker's order.
void forEachMachineAction(const model::Config& cfg, const MachineActionVisitor& visit) {
  // The position is handed to the visitor with the machine, because skipped null entries mean it
  // cannot be recovered by counting calls.
  for (size_t i = 0; i < cfg.StateMachines.size(); ++i) {
    const auto& sm = cfg.StateMachines[i];
    if (sm == nullptr) continue;
    forEachActionInMachine(*sm, [&](const model::Action& a, const std::string& where) {
      visit(*sm, static_cast<int64_t>(i), a, where);
    });
  }
}

// Every condition of sm: per state its events', then its handlers'; then sm's own handlers'.
void spawnForEachCondition(const model::StateMachine& sm,
                           const std::function<void(const model::Condition&)>& visit) {
  // Applies the visitor to one condition list, so the three places that hold conditions share the
  // same loop.
  auto all = [&](const std::vector<model::Condition>& list) {
    for (const model::Condition& c : list) visit(c);
  };
  for (const auto& st : sm.States) {
    if (st == nullptr) continue;
    for (const model::Event& ev : st->Events) all(ev.Conditions);
    for (const model::MessagesAccepted& g : st->MessagesAccepted) {
      for (const model::Handler& h : g.Handlers) all(h.Conditions);
    }
  }
  // Handlers declared on the machine itself belong to no state, so the loop above does not reach
  // them.
  for (const model::MessagesAccepted& g : sm.MessagesAccepted) {
    for (const model::Handler& h : g.Handlers) all(h.Conditions);
  }
}

// G3.
void refSpawnCheckMatchFieldTypes(issue::IssueList* out, const model::StateMachine& m,
                                  const model::StateMachine& s, model::FieldIdx f,
                                  const std::string& where) {
  // The match field is an index into the fields of the acting type m, so its counterpart on the
  // scanned type s has to be found by name.
  const model::Field* own = m.FieldAt(f);
  if (own == nullptr) return;
  const model::Field* theirs = fieldNamed(s, own->Name);
  // Only a difference in value type is reported, such as int on one side and dimension on the
  // other. A field missing from the scanned type gives no finding here.
  if (theirs == nullptr || theirs->ValueType == own->ValueType) return;
  out->push_back(ForPath(rules::G3, provenance::MachinePath(m.Name), own->Name, m.Name,
                         valueTypeWord(own->ValueType), s.Name, valueTypeWord(theirs->ValueType),
                         where));
}

// G4a.
void checkSetReference(issue::IssueList* out, const model::Config& cfg,
                       const model::StateMachine& m, const model::Action& a,
                       const std::string& where) {
  // Without a valid scanned type there is nothing to compare, so both checks below are skipped.
  const model::StateMachine* scanned = machineAt(cfg, a.EntityIdx);
  if (scanned == nullptr) return;
  // A negative match field means that there is no field to compare. The slot check below still
  // runs, so one action can give both G3 and G4a.
  if (a.MatchField.value() >= 0)
    refSpawnCheckMatchFieldTypes(out, m, *scanned, a.MatchField, where);
  if (!validIndex(a.ReferenceIdx, length(m.ReferenceSlots))) return;
  const model::ReferenceSlot& r = m.ReferenceSlots[a.ReferenceIdx.pos()];
  // A slot without a type, or one that already points at the scanned type, is consistent. If the
  // slot expects type 1 and the action scans type 2, G4a names both.
  if (r.EntityIdx.IsNone() || r.EntityIdx == a.EntityIdx) return;
  const model::StateMachine* target = machineAt(cfg, r.EntityIdx);
  if (target == nullptr) return;
  out->push_back(ForPath(rules::G4a, provenance::MachinePath(m.Name), m.Name, r.Name, target->Name,
                         scanned->Name, where));
}

// G5.
void refSpawnCheckBoundSourceType(issue::IssueList* out, const model::Config& cfg,
                                  const model::StateMachine& m, const model::StateMachine& child,
                                  const model::ReferenceSlot& r, const std::string& sourceName,
                                  const std::string& sourceText, const std::string& where) {
  // The types are compared by name because the caller describes the source by name, either the
  // acting machine itself or the target of one of its slots.
  const model::StateMachine* target = machineAt(cfg, r.EntityIdx);
  if (target == nullptr || target->Name == sourceName) return;
  out->push_back(ForPath(rules::G5, provenance::MachinePath(m.Name), m.Name, child.Name, r.Name,
                         target->Name, sourceText, sourceName, where));
}

// G3, G4b, G5 of one new_entity action; its wired slots in ascending slot order.
void checkNewEntity(issue::IssueList* out, const model::Config& cfg, const model::StateMachine& m,
                    const model::Action& a, const std::string& where) {
  const model::StateMachine* child = machineAt(cfg, a.EntityIdx);
  if (child == nullptr) return;
  for (const auto& [k, spec] : a.References) {  // a std::map: keys ascend
    // An invalid slot key skips only that entry; the remaining references are still checked.
    if (!validIndex(k, length(child->ReferenceSlots))) continue;
    const model::ReferenceSlot& r = child->ReferenceSlots[k.pos()];
    const model::StateMachine* scanned = machineAt(cfg, spec.EntityIdx);
    // No scanned type means that the reference is fed directly, from the spawning entity or from
    // one of its slots. If SourceIsSelf is set, SourceRefIdx is not consulted.
    if (scanned == nullptr) {
      if (spec.SourceIsSelf) {
        refSpawnCheckBoundSourceType(out, cfg, m, *child, r, m.Name, "self", where);
      } else if (validIndex(spec.SourceRefIdx, length(m.ReferenceSlots))) {
        // Two slot lists are in play: src is a slot of the spawning type m, while r is a slot of
        // the child. G5 compares the types that the two lead to.
        const model::ReferenceSlot& src = m.ReferenceSlots[spec.SourceRefIdx.pos()];
        if (const model::StateMachine* srcType = machineAt(cfg, src.EntityIdx)) {
          refSpawnCheckBoundSourceType(out, cfg, m, *child, r, srcType->Name,
                                       Sprintf("reference %q", src.Name), where);
        }
      }
      // The checks below dereference scanned, so a directly fed reference must not reach them.
      continue;
    }
    if (spec.MatchField.value() >= 0) {
      refSpawnCheckMatchFieldTypes(out, m, *scanned, spec.MatchField, where);
    }
    const model::StateMachine* target = machineAt(cfg, r.EntityIdx);
    // A child slot whose own type does not resolve is left alone, since G4b has no target to name.
    if (target != nullptr && r.EntityIdx != spec.EntityIdx) {
      out->push_back(ForPath(rules::G4b, provenance::MachinePath(m.Name), m.Name, child->Name,
                             r.Name, target->Name, scanned->Name, where));
    }
  }
}

}  // namespace

// Collects pairs of type position and slot position for the slots that paths in conditions and
// actions follow. Being a set, it holds a slot once however many paths use it.
SlotSet spawnSlotsUsedInPath(const model::Config& cfg) {
  SlotSet out;
  const int64_t types = length(cfg.StateMachines);
  // Follows one path from the type that declares it. Starting at type 0, a hop through slot 2 to
  // type 1 and a final slot 0 records {0, 2} and {1, 0}, provided both slots exist.
  auto walk = [&](int64_t start, const model::PathExpr& p) {
    int64_t cur = start;
    for (const model::PathHop& hop : p.Hops) {
      const model::StateMachine* at = machineAt(cfg, cur);
      if (at != nullptr && validIndex(hop.RefSlotIdx, length(at->ReferenceSlots))) {
        out.insert({cur, hop.RefSlotIdx.value()});
      }
      // The walk moves to the target stored in the hop, even if the slot was invalid and nothing
      // was recorded. Later hops are therefore still looked up on their own types.
      cur = hop.TargetMachineIdx.value();
    }
    // The final slot belongs to the type where the hops ended, or to the starting type if there
    // were none.
    const model::StateMachine* at = machineAt(cfg, cur);
    if (at != nullptr && validIndex(p.RefSlotIdx, length(at->ReferenceSlots))) {
      out.insert({cur, p.RefSlotIdx.value()});
    }
  };
  for (int64_t i = 0; i < types; ++i) {
    const auto& sm = cfg.StateMachines[static_cast<size_t>(i)];
    if (sm == nullptr) continue;
    spawnForEachCondition(*sm, [&](const model::Condition& c) {
      if (c.Path != nullptr) walk(i, *c.Path);
    });
    // An action can carry two paths, and both start from the acting type.
    forEachActionInMachine(*sm, [&](const model::Action& a, const std::string&) {
      if (a.Path != nullptr) walk(i, *a.Path);
      if (a.ValuePath != nullptr) walk(i, *a.ValuePath);
    });
  }
  return out;
}

// Runs the action checks first and then G6, G8, G9 with L3, and G10, each group in machine order.
// The passes are separate loops, so findings are grouped by rule and not by machine.
issue::IssueList validateSpawnAndReferences(const model::Config& cfg) {
  issue::IssueList out;

  forEachMachineAction(cfg, [&](const model::StateMachine& m, int64_t, const model::Action& a,
                                const std::string& where) {
    switch (a.Kind) {
      case model::ActionKind::kNewEntity:
        checkNewEntity(&out, cfg, m, a, where);
        break;
      case model::ActionKind::kSetReference:
        checkSetReference(&out, cfg, m, a, where);
        break;
      case model::ActionKind::kTransition:
      case model::ActionKind::kUpdate:
      case model::ActionKind::kEmitMessage:
      case model::ActionKind::kSetNextWake:
      case model::ActionKind::kForEach:
      case model::ActionKind::kAggregate:
      case model::ActionKind::kPassivate:
      case model::ActionKind::kOther:
        break;
    }
  });

  // G6: a slot pointing at its own type that a path follows but nothing fills.
  const SlotSet written = referenceSlotsWritten(cfg);
  const SlotSet used = spawnSlotsUsedInPath(cfg);
  for (size_t i = 0; i < cfg.StateMachines.size(); ++i) {
    const auto& sm = cfg.StateMachines[i];
    if (sm == nullptr) continue;
    for (size_t j = 0; j < sm->ReferenceSlots.size(); ++j) {
      const model::ReferenceSlot& r = sm->ReferenceSlots[j];
      // The comparison also drops slots without a resolved type, since their index never equals a
      // valid position.
      if (r.EntityIdx != model::EntityTypeIdx(static_cast<int64_t>(i))) continue;
      const SlotPair pair{static_cast<int64_t>(i), static_cast<int64_t>(j)};
      // Both conditions are needed: a slot that no path follows gives no finding even if nothing
      // writes it, and a written one is in order.
      if (!used.contains(pair) || written.contains(pair)) continue;
      out.push_back(ForPath(rules::G6, provenance::MachinePath(sm->Name), sm->Name, r.Name));
    }
  }

  // The views point at strings owned by cfg.Plan, which stays unchanged while this function runs.
  // Copying them into the result would let them outlive the config.
  const std::set<std::string_view> seeds(cfg.Plan.SeedTypes.begin(), cfg.Plan.SeedTypes.end());
  std::set<std::string_view> spawned;
  for (const model::Relation& rel : cfg.Plan.Relations) {
    // Creation is read from the relations in the plan and not from the actions, so the plan has to
    // be filled before this pass. Otherwise types that are spawned would be reported by G8.
    if (relations::SpawnEdge(rel)) spawned.insert(rel.TargetEntity);
  }

  // G8: types nothing ever creates.
  for (const auto& sm : cfg.StateMachines) {
    // Either way of coming into being is enough, so a type that is seeded but never spawned is not
    // reported, nor is the reverse.
    if (sm == nullptr || seeds.contains(sm->Name) || spawned.contains(sm->Name)) continue;
    out.push_back(ForPath(rules::G8, provenance::MachinePath(sm->Name), sm->Name));
  }

  // G9, L3: spawn policies belong on seed roots; a seed file overrides the seed count.
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr || sm->Spawn == nullptr) continue;
    const ConfigPath machine = provenance::MachinePath(sm->Name);
    // G9 and L3 are independent, so a type that is not a seed root and has both a seed count and a
    // load file gets both findings.
    if (!seeds.contains(sm->Name)) out.push_back(ForPath(rules::G9, machine, sm->Name));
    // The count conflicts with the file only when it is positive. A seed of 5 beside a load file
    // gives L3, while a seed of 0 does not.
    if (sm->Spawn->Seed > 0 && !sm->LoadFile.empty()) {
      out.push_back(ForPath(rules::L3, machine, sm->Name, sm->Spawn->Seed, sm->LoadFile));
    }
  }

  // G10: min_active cannot be met when every new entity is born passive.
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr || sm->Spawn == nullptr) continue;
    if (sm->Spawn->Strategy != model::SpawnStrategy::kMinActive) continue;
    // A missing initial state cannot be judged here and is passed over; validateStateMachines
    // reports it as S2a.
    if (sm->InitState == nullptr || !sm->InitState->PassiveOnEntry) continue;
    out.push_back(
        ForPath(rules::G10, provenance::MachinePath(sm->Name), sm->Name, sm->InitState->Name));
  }
  return out;
}

}  // namespace fen::validate
