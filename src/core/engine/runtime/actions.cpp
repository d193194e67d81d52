// Actions: what one compiled action does for the acting entity, with the reference
// resolution, values, field writes and timestamp stamping they build on.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/engine/runtime/arith.h"
#include "core/engine/runtime/eval/eval.h"
#include "core/engine/runtime/experiment.h"
#include "core/engine/telemetry/entries.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace fen::runtime {

namespace {

using model::ValueTypeEnum;

using model::RunValue;

// A field of v as a run value by the field's value type; none for no field.
RunValue readField(store::ArchetypeView v, model::FieldIdx f) {
  // The descriptor decides which typed getter is used, so an index without a field must be caught
  // before any column is read.
  const model::Field* fd = model::At(v.GetMachine().Fields, f);
  if (fd == nullptr) return RunValue();
  switch (fd->ValueType) {
    case ValueTypeEnum::kInt:
      return RunValue::Int(v.GetInt(f));
    case ValueTypeEnum::kFloat:
      return RunValue::Float(v.GetFloat(f));
    case ValueTypeEnum::kDimension:
      return RunValue::Dimension(v.GetDimension(f));
  }
  return RunValue();
}

// The result views the descriptor's own name and copies nothing, so it is good only as long as the
// machine's field list. An index without a field gives an empty view, which lets log and report
// calls pass it on unchecked.
std::string_view fieldName(const model::StateMachine& m, model::FieldIdx f) {
  const model::Field* fd = model::At(m.Fields, f);
  return fd == nullptr ? std::string_view() : std::string_view(fd->Name);
}

// Takes the first source that can deliver, in this order: the message's payload cell, a field of
// the sender, a draw from the distribution, the literal. A payload index beyond the message's
// cells, such as 2 with two cells, falls through to the next source. The distribution is sampled
// only when the earlier sources gave nothing, so the order also decides how many random draws a
// run makes.
RunValue resolveActionValue(store::EntityStore& st, const model::StepAction& act,
                            const model::Message* msg) {
  if (msg != nullptr && !act.PayloadIdx.IsNone() &&
      act.PayloadIdx.value() < static_cast<int64_t>(msg->Payload.size())) {
    const model::PayloadValue& c = msg->Payload[act.PayloadIdx.pos()];
    switch (c.Kind) {
      case ValueTypeEnum::kFloat:
        return RunValue::Float(c.F);
      case ValueTypeEnum::kDimension:
        return RunValue::Dimension(c.D);
      case ValueTypeEnum::kInt:
        return RunValue::Int(c.I);
    }
    return RunValue::Int(c.I);
  }
  // A sender that no longer exists or is dropped falls through to the distribution or literal. A
  // live sender ends the search here, even if its machine lacks the field and the value comes back
  // empty.
  if (msg != nullptr && !act.ValueFromSender.IsNone() && !msg->Sender.MachineIdx.IsNone()) {
    const store::ArchetypeView sv = st.Access(msg->Sender);
    if (!sv.IsZero() && !sv.Dropped()) return readField(sv, act.ValueFromSender);
  }
  if (act.ValueDist != nullptr) return RunValue::Float(act.ValueDist->Sample());
  return act.Literal;
}

// Writes field f of row by the operator, deciding from the value's kind: an integer field
// takes an integer (anything but a float, which is refused and logged, counts as 0, a
// dimension index included), a float field an integer or a float (else 0), a dimension field
// only a dimension index and only by "set".
// opText is read only for the refused write's log line (the authored record is not touched
// on a step that writes).
template <class OpText>
void applyUpdateOp(store::Archetype& a, int64_t row, model::FieldIdx f, model::UpdateOp op,
                   const OpText& opText, const RunValue& v) {
  // The descriptor and the column both come from the archetype passed in, so f must be an index of
  // that archetype's machine and not of the acting entity's when the write goes through a path.
  const model::StateMachine& m = a.Machine();
  const model::Field* fd = model::At(m.Fields, f);
  if (fd == nullptr) return;
  switch (fd->ValueType) {
    case ValueTypeEnum::kInt: {
      if (v.kind() == RunValue::Kind::kFloat) {
        log::Error("update: float value into int field would silently truncate; write skipped",
                   "machine", m.Name, "field", fd->Name, "operator", std::string_view(opText()),
                   "value", v.AsFloat());
        return;
      }
      // A null cell means there is nothing to write for this row, and the update ends without a
      // log line.
      if (int64_t* cell = a.intColumn(a.columnOf(f)).Cell(row)) {
        ApplyArithmetic(cell, op, v.AsInt());
      }
      return;
    }
    case ValueTypeEnum::kFloat: {
      // The integer is widened before the arithmetic, so an operand of 3 acts on a float field as
      // 3.0.
      const double x =
          v.kind() == RunValue::Kind::kInt ? static_cast<double>(v.AsInt()) : v.AsFloat();
      if (double* cell = a.floatColumn(a.columnOf(f)).Cell(row)) ApplyArithmetic(cell, op, x);
      return;
    }
    case ValueTypeEnum::kDimension:
      // Other operators and other kinds of value leave a dimension field as it was, without the
      // log line that a float into an integer field gets.
      if (op == model::UpdateOp::kSet && v.kind() == RunValue::Kind::kDimension) {
        store::ArchetypeView(&a, row).SetDimension(f, v.AsDimension());
      }
      return;
  }
}

// Records the operand and not the field's new content: an operand of 2 is listed as 2 whatever the
// field holds afterwards. A null list means that the caller wants no record.
void report(std::vector<model::ResolvedUpdate>* updates, int64_t pos, std::string_view field,
            std::string_view op, const RunValue& v) {
  if (updates == nullptr) return;
  updates->push_back(model::ResolvedUpdate{pos, field, op, v});
}

// A negative value stands for "not stamped yet", so the first stamp wins: a field at -1 becomes 4
// in turn 4 and is still 4 after a second call in turn 9. This relies on turn being zero or more.
// Fields that are not integers are passed over.
void stampTimestampsIfUnset(store::ArchetypeView v, std::span<const model::FieldIdx> fields,
                            int64_t turn) {
  for (model::FieldIdx f : fields) {
    const model::Field* fd = model::At(v.GetMachine().Fields, f);
    if (fd == nullptr || fd->ValueType != ValueTypeEnum::kInt) continue;
    if (v.GetInt(f) < 0) v.SetInt(f, turn);
  }
}

// Fills the payload cells the action takes from the sender's own fields, at sending time.
void fillSelfRefs(store::ArchetypeView v, const model::Action& act,
                  std::vector<model::PayloadValue>& pl) {
  for (const model::PayloadSelfRef& ref : act.PayloadSelfRefs) {
    if (ref.PayloadSlot.IsNone()) continue;
    const size_t slot = static_cast<size_t>(ref.PayloadSlot.value());
    // Grows the payload up to the slot: slot 3 in a payload of two cells makes it four, with the
    // cell between them default-made. The growth may move the cells, so the reference below has to
    // be taken after it.
    if (slot >= pl.size()) pl.resize(slot + 1);
    model::PayloadValue& c = pl[slot];
    const model::Field* fd = model::At(v.GetMachine().Fields, ref.FieldIdx);
    // Without a field the cell keeps what it had, either the authored value or the default from
    // the growth above.
    if (fd == nullptr) continue;
    switch (fd->ValueType) {
      case ValueTypeEnum::kInt:
        c = IntSelfCell(ref.Taxonomy, v.GetInt(ref.FieldIdx));
        break;
      case ValueTypeEnum::kFloat:
        c = FloatSelfCell(v.GetFloat(ref.FieldIdx));
        break;
      case ValueTypeEnum::kDimension:
        c = DimensionSelfCell(ref.Taxonomy, v.GetDimension(ref.FieldIdx));
        break;
    }
  }
}

}  // namespace

// Stamps a batch of entities by handle. Handles whose entity is gone or dropped are skipped, and
// since only negative fields are written, an entity that was stamped earlier, as an instant child
// is in executeAction, keeps its first turn.
void Experiment::stampCreateTimestampsAll(std::span<const EntityHandle> hs, int64_t turn) {
  for (const EntityHandle h : hs) {
    const store::ArchetypeView v = Store->Access(h);
    if (v.IsZero() || v.Dropped()) continue;
    const auto& fields = v.GetMachine().CreateTimestampFields;
    if (!fields.empty()) stampTimestampsIfUnset(v, fields, turn);
  }
}

// Finds the entity a spec points to, trying one kind of source in a fixed order: the message's
// sender, the acting entity itself, one of its named references, and last a search over an entity
// type. A source that is chosen but yields nothing ends the call with a zero handle; it does not
// fall through to the next kind. Callers test MachineIdx of the result to tell success from
// failure.
EntityHandle Experiment::resolveReference(partitionRuntime& p, EntityHandle h,
                                          store::ArchetypeView v, const model::Message* msg,
                                          StepScratch& sc, const model::ReferenceSpec& spec) {
  (void)p;
  if (spec.SourceIsSender) {
    if (msg != nullptr && !msg->Sender.MachineIdx.IsNone()) return msg->Sender;
    log::Warn("resolveReference: source is sender but no message or sender is zero");
    return EntityHandle{};
  }
  if (spec.SourceIsSelf) return h;
  const model::StateMachine& m = v.GetMachine();
  if (!spec.SourceRefIdx.IsNone()) {
    // Both tests are needed: the slot may be unset, or set to a handle that names no entity type.
    auto [ref, set] = Store->GetReference(h, spec.SourceRefIdx);
    if (!set || ref.MachineIdx.IsNone()) {
      log::Warn("resolveReference: named reference is unset", "ref_slot", spec.SourceRefIdx.value(),
                "machine", m.Name);
      return EntityHandle{};
    }
    return ref;
  }
  if (spec.EntityIdx.IsNone()) return EntityHandle{};
  const model::StateMachine* searched = Config->StateMachineAt(spec.EntityIdx);
  if (searched == nullptr) return EntityHandle{};
  // The two machines number their fields separately, so the match field is carried over by name:
  // index 3 here may be index 7 on the searched type. Without a match field, theirs stays none and
  // the field test below is skipped.
  RunValue want;
  model::FieldIdx theirs = model::kNoField;
  if (!spec.MatchField.IsNone()) {
    want = readField(v, spec.MatchField);
    const std::string_view name = fieldName(m, spec.MatchField);
    if (auto it = searched->FieldIndex.find(name); it != searched->FieldIndex.end()) {
      theirs = it->second;
    }
    if (theirs.IsNone()) {
      log::Warn("resolveReference: match_field not found on target machine", "field", name,
                "target", searched->Name);
      return EntityHandle{};
    }
  }
  // The list is scratch space reused between calls, so leftovers of an earlier search must go
  // first. The acting entity is not excluded: if it is of the searched type and passes the tests,
  // it is a candidate too.
  sc.refCandidates.clear();
  Store->ForEach(searched->Name, [&](EntityHandle c, store::ArchetypeView cv) {
    if (!spec.MatchStateIdx.IsNone()) {
      const model::State* cs = Store->GetState(c);
      if (cs == nullptr) return;
      // The candidate's state is turned into an index of the searched machine through its name, so
      // it can be compared with the index in the spec.
      auto it = searched->StateIndex.find(cs->Name);
      if (it == searched->StateIndex.end() || it->second != spec.MatchStateIdx) return;
    }
    if (!theirs.IsNone()) {
      const RunValue got = readField(cv, theirs);
      bool eq = false;
      // The type of the candidate's field picks the comparison. A float field accepts an integer
      // on the acting side, so 3 matches 3.0, but an integer field accepts only an integer, and
      // 3.0 does not match 3. An empty wanted value matches nothing.
      switch (searched->Fields[theirs.pos()].ValueType) {
        case ValueTypeEnum::kInt:
          eq = want.kind() == RunValue::Kind::kInt && got.AsInt() == want.AsInt();
          break;
        case ValueTypeEnum::kFloat:
          switch (want.kind()) {
            case RunValue::Kind::kInt:
              eq = got.AsFloat() == static_cast<double>(want.AsInt());
              break;
            case RunValue::Kind::kFloat:
              eq = got.AsFloat() == want.AsFloat();
              break;
            case RunValue::Kind::kNone:
            case RunValue::Kind::kBool:
            case RunValue::Kind::kDimension:
            case RunValue::Kind::kText:
              break;
          }
          break;
        case ValueTypeEnum::kDimension:
          eq = want.kind() == RunValue::Kind::kDimension && got.AsDimension() == want.AsDimension();
          break;
      }
      if (!eq) return;
    }
    sc.refCandidates.push_back(c);
  });
  if (sc.refCandidates.empty()) {
    log::Warn("resolveReference: no matching candidates", "target_type", searched->Name);
    return EntityHandle{};
  }
  const int64_t n = static_cast<int64_t>(sc.refCandidates.size());
  // A single candidate is taken without a draw. Drawing here as well would advance the random
  // sequence and change the later results of a seeded run.
  return sc.refCandidates[static_cast<size_t>(n == 1 ? 0 : random::IntN(n))];
}

// Runs one compiled action for the entity h, stored at the given row of a. The result is the
// child's handle for a spawn that succeeded and a zero handle in all other cases, so a zero handle
// does not by itself mean failure. sc carries bindings and spawned children from one action to the
// next, and updates may be null when no record is wanted.
EntityHandle Experiment::executeAction(partitionRuntime& p, EntityHandle h, store::Archetype& a,
                                       int64_t row, const model::StepAction& act,
                                       const model::Message* msg, int64_t depth, StepScratch& sc,
                                       std::vector<model::ResolvedUpdate>* updates,
                                       int64_t actionPos) {
  const store::ArchetypeView v(&a, row);
  const model::StateMachine& m = a.Machine();
  switch (act.Kind) {
    case model::ActionKind::kUpdate: {
      // Resolved once, before the target is known, so a sampled value is drawn a single time and
      // all fields of a family get the same number.
      const RunValue val = resolveActionValue(*Store, act, msg);
      const auto opText = [&act]() -> std::string_view { return act.Authored->Operator; };
      if (act.Path != nullptr) {
        // The path may end at another entity of another type. The write and the reported name
        // therefore use the archetype, row and machine of the path's end, not those of the acting
        // entity.
        auto [th, tv, ok] = eval::ResolvePathTarget(h, *act.Path, *Store);
        if (!ok || tv.IsZero()) return EntityHandle{};
        applyUpdateOp(*tv.arch(), tv.row(), act.Path->FieldIdx, act.Op, opText, val);
        report(updates, actionPos, fieldName(tv.GetMachine(), act.Path->FieldIdx), opText(), val);
        return EntityHandle{};
      }
      if (act.ApplyAll) {
        // A family is a run of neighbouring fields starting at its base: base 4 and size 3 update
        // fields 4, 5 and 6. The action's field must be the base itself; an index inside the
        // family matches nothing here.
        for (const model::FieldFamily& fam : m.Families) {
          if (fam.BaseIdx != act.Field) continue;
          for (int64_t k = 0; k < fam.Size; k++) {
            applyUpdateOp(a, row, fam.BaseIdx + k, act.Op, opText, val);
            report(updates, actionPos, fieldName(m, fam.BaseIdx + k), opText(), val);
          }
          break;
        }
        return EntityHandle{};
      }
      model::FieldIdx f = act.Field;
      if (act.Bracket != nullptr) {
        // The bracket picks the field at run time, with the message and the store at hand, so it
        // can fail for this step even though the action compiled; then nothing is written.
        f = eval::ResolveBracketIdx(v, *act.Bracket, msg, Store.get());
        if (f.IsNone()) return EntityHandle{};
      }
      applyUpdateOp(a, row, f, act.Op, opText, val);
      // report checks for null as well, but its arguments would be evaluated first. Testing here
      // keeps the common step from looking up the name and reading the authored record.
      if (updates != nullptr) report(updates, actionPos, fieldName(m, f), opText(), val);
      return EntityHandle{};
    }

    case model::ActionKind::kTransition: {
      const model::State* to = m.StateAt(act.StateIdx);
      if (act.StateIdx.IsNone() || to == nullptr) return EntityHandle{};
      // The acting row exists and is live (stepped, or checked before its delivery).
      a.setState(row, to);
      // The new state counts as entered on the next turn while the stamps below take the current
      // one: a transition in turn 4 sets the entry turn to 5 and the timestamp fields to 4. The
      // sum saturates instead of overflowing.
      v.SetEntryTurn(SatAdd(p.turn, 1));
      // The age restarts with the new state. Not every archetype has an age column, hence the
      // test.
      if (const model::SlotIdx age = a.AgeColumn(); !age.IsNone()) a.intColumn(age).Set(row, 0);
      stampTimestampsIfUnset(v, to->EnterTimestampFields, p.turn);
      return EntityHandle{};
    }

    case model::ActionKind::kNewEntity: {
      const model::StateMachine* child = Config->StateMachineAt(act.EntityIdx);
      if (act.EntityIdx.IsNone() || child == nullptr) return EntityHandle{};
      // Sized to the child's slots and reset to zero handles, so references of an earlier spawn
      // cannot leak into this one and a slot that stays unresolved reads as unset.
      sc.refHandles.assign(child->ReferenceSlots.size(), EntityHandle{});
      // Ascending child slot order (the map's), so a seeded run repeats its draws.
      for (const auto& [slot, spec] : act.Authored->References) {
        EntityHandle found;
        // A bound name refers to a child spawned earlier under that name in sc.bindings. If no
        // such child exists, found stays zero and the slot is left unset without a search.
        if (!spec.BoundName.empty()) {
          for (const auto& [name, bh] : sc.bindings) {
            if (name == spec.BoundName) found = bh;
          }
        } else {
          found = resolveReference(p, h, v, msg, sc, spec);
        }
        if (!found.MachineIdx.IsNone() && !slot.IsNone() &&
            slot.value() < static_cast<int64_t>(sc.refHandles.size())) {
          sc.refHandles[static_cast<size_t>(slot.value())] = found;
        }
      }
      const model::State* start =
          !act.StateIdx.IsNone() ? child->StateAt(act.StateIdx) : child->InitState.get();
      // The options are scratch space as well, so all three are set again for each spawn. The
      // child is created pending; the instant case below activates it.
      sc.createOpts.Refs.assign(sc.refHandles.begin(), sc.refHandles.end());
      sc.createOpts.Pending = true;
      sc.createOpts.ID = 0;
      auto created = Store->CreateEntity(Config.get(), *child, start, sc.createOpts);
      // A failed creation is logged twice, to the process log and as a dropped spawn. Returning
      // here leaves the bindings, the collections and the spawned list untouched.
      if (!created) {
        log::Error("dropped new_entity spawn: creation failed", "spawner", m.Name, "target",
                   child->Name, "error", created.error());
        logSpawnDropped(p, h, child->Name, Sprintf("creation failed: %v", created.error()));
        return EntityHandle{};
      }
      EntityHandle ch = created->Handle;
      // A child that is not instant stays pending, and its entry turn, dwell, creation stamps and
      // log entry are not handled in this method. Activation can change the child's handle and can
      // move another pending row, so everything after this block must use the updated ch.
      if (act.Instant) {
        const store::SpawnActivation sa = Store->ActivateSpawnedRow(ch);
        if (sa.Moved) {
          // The displaced pending row is an earlier deferred child of this run: its binding,
          // its place in the run's spawned list and this child's references to it (whose
          // collections the child joins below) follow it.
          for (auto& [name, bh] : sc.bindings) {
            if (bh == sa.DisplacedOld) bh = sa.DisplacedNew;
          }
          std::replace(sc.spawned.begin(), sc.spawned.end(), sa.DisplacedOld, sa.DisplacedNew);
          std::replace(sc.refHandles.begin(), sc.refHandles.end(), sa.DisplacedOld,
                       sa.DisplacedNew);
          // So do the deliveries and wakes queued for it (it may have handled a message),
          // the message being handled when it sent it, and a handler run it is acting in.
          RepointQueued(*p.cascade, *p.futureQueue, p.wakeQ.get(), sa.DisplacedOld,
                        sa.DisplacedNew);
          if (msg != nullptr && msg->Sender == sa.DisplacedOld) {
            const_cast<model::Message*>(msg)->Sender = sa.DisplacedNew;  // created mutable
          }
          sc.moved.emplace(sa.DisplacedOld, sa.DisplacedNew);
        }
        // From here on the handle returned by creation is out of date; the binding, the
        // collections, the spawned list and the result all take this one.
        ch = sa.Activated;
        const store::ArchetypeView cv = Store->Access(ch);
        store::Archetype* ca = cv.arch();
        if (ca != nullptr) {
          cv.SetEntryTurn(SatAdd(p.turn, 1));
          // A child that starts in a passive row gets no dwell timer.
          if (!ca->PassiveAt(cv.row())) (void)armDwell(p, *ca, cv.row(), Store->GetState(ch));
          // Stamped before the log entry is built from the store, so the entry is made from the
          // finished row.
          if (!child->CreateTimestampFields.empty()) {
            stampTimestampsIfUnset(cv, child->CreateTimestampFields, p.turn);
          }
          if (p.eventLog != nullptr) {
            telemetry::BuildEntityCreatedEntry(*Store, ch, p.turn, Config.get(), &p.createdEntry);
            // A failed write is only logged; the child exists already and the action carries on.
            if (Status st = p.eventLog->Log(p.createdEntry); !st) {
              log::Error("failed to write entity_created log entry", "partition", p.id, "entity",
                         child->Name, "error", st.error());
            }
          }
        }
      }
      // A name that is already bound is pointed at the new child, so later references by that name
      // reach the latest one. Otherwise the pair is added.
      if (const std::string_view bind = act.Authored->BindName; !bind.empty()) {
        bool bound = false;
        for (auto& [name, bh] : sc.bindings) {
          if (name == bind) {
            bh = ch;
            bound = true;
          }
        }
        if (!bound) sc.bindings.emplace_back(bind, ch);
      }
      // The child joins the first collection of each referenced entity that admits it.
      for (const EntityHandle ref : sc.refHandles) {
        // Slots that stayed unset have no entity whose collection could be joined.
        if (ref.MachineIdx.IsNone()) continue;
        const model::StateMachine* rm = Config->StateMachineAt(ref.MachineIdx);
        if (rm == nullptr) continue;
        for (size_t cs = 0; cs < rm->CollectionSlots.size(); cs++) {
          bool admits = false;
          for (model::EntityTypeIdx t : rm->CollectionSlots[cs].AllowedEntityIdxs) {
            admits = admits || t == act.EntityIdx;
          }
          if (admits) {
            Store->AppendToCollection(ref, model::CollectionSlotIdx(static_cast<int64_t>(cs)), ch);
            break;
          }
        }
      }
      // Both pending and activated children are listed, under the handle valid at this moment; a
      // later activation in the same run may rewrite it, as done above.
      sc.spawned.push_back(ch);
      return ch;
    }

    case model::ActionKind::kSetReference: {
      if (act.ReferenceIdx.IsNone()) return EntityHandle{};
      if (act.ValuePath != nullptr) {
        // Copies a reference found at the end of a path into the acting entity's own slot. If the
        // path breaks or the reference there is unset, the old reference stays.
        auto [th, tv, ok] = eval::ResolvePathTarget(h, *act.ValuePath, *Store);
        if (!ok) return EntityHandle{};
        auto [ref, set] = Store->GetReference(th, act.ValuePath->RefSlotIdx);
        if (set && !ref.MachineIdx.IsNone()) Store->SetReference(h, act.ReferenceIdx, ref);
        return EntityHandle{};
      }
      // Packs the action's fields into a spec so that resolveReference does the search for this
      // action and for spawns alike. The self and named-reference sources keep their defaults.
      model::ReferenceSpec spec;
      spec.SourceIsSender = act.SourceIsSender;
      spec.EntityIdx = act.EntityIdx;
      spec.MatchField = act.MatchField;
      spec.MatchStateIdx = act.MatchStateIdx;
      const EntityHandle found = resolveReference(p, h, v, msg, sc, spec);
      if (!found.MachineIdx.IsNone()) {
        // With a path the reference is written on the entity at its end, in the slot named by the
        // path; otherwise in the acting entity's own slot. A failed search writes nothing, so an
        // earlier reference survives.
        if (act.Path != nullptr && !act.Path->RefSlotIdx.IsNone()) {
          auto [th, tv, ok] = eval::ResolvePathTarget(h, *act.Path, *Store);
          if (ok) Store->SetReference(th, act.Path->RefSlotIdx, found);
        } else {
          Store->SetReference(h, act.ReferenceIdx, found);
        }
      } else if (!act.SourceIsSender) {
        // Through a path the slot index belongs to the path's end type: name the path.
        std::string_view name;
        if (act.Path != nullptr) {
          name = act.Path->Raw;
        } else if (const model::ReferenceSlot* rs = model::At(m.ReferenceSlots, act.ReferenceIdx)) {
          name = rs->Name;
        }
        log::Warn("set_reference: could not resolve reference", "reference", name);
      }
      return EntityHandle{};
    }

    case model::ActionKind::kEmitMessage: {
      EntityHandle to;
      // An action aimed at the sender but run without a message falls to the reference branch, and
      // ends there quietly if it has no target reference.
      if (act.TargetIsSender && msg != nullptr) {
        to = msg->Sender;
      } else {
        if (act.TargetRefIdx.IsNone()) return EntityHandle{};
        auto [ref, set] = Store->GetReference(h, act.TargetRefIdx);
        if (!set || ref.MachineIdx.IsNone()) {
          log::Warn("emit_message: target reference is unset", "message",
                    Config->MessageNameAt(act.MessageIdx), "sender",
                    telemetry::EntityDisplayID(*Store, h));
          logMessageDropped(p, h, act.MessageIdx, "unset_reference", depth);
          return EntityHandle{};
        }
        to = ref;
      }
      // Catches a message whose sender is a zero handle; the reference branch has already returned
      // for such a target.
      if (to.MachineIdx.IsNone()) {
        logMessageDropped(p, h, act.MessageIdx, "invalid_target", depth);
        return EntityHandle{};
      }
      const model::Action& au = *act.Authored;
      // A payload with nothing to fill in is handed over as authored, which saves the copy.
      if (au.PayloadSelfRefs.empty()) {
        enqueueMessage(p, h, to, act.MessageIdx, depth, act.Delay, au.Payload);
      } else {
        std::vector<model::PayloadValue>& pl = sc.payload;
        // The authored payload belongs to the action and serves later sends too, so the sender's
        // own values are filled into a scratch copy. That buffer is overwritten by the next send
        // that needs one.
        pl.assign(au.Payload.begin(), au.Payload.end());
        fillSelfRefs(v, au, pl);
        enqueueMessage(p, h, to, act.MessageIdx, depth, act.Delay, pl);
      }
      return EntityHandle{};
    }

    case model::ActionKind::kSetNextWake: {
      int64_t wake = 0;
      if (act.Dwell != nullptr) {
        const int64_t dd = act.Dwell->Sample();
        // "Forever" is a marker and not a number of turns, so it is mapped to its own wake value
        // instead of being added. In turn 10 a sample of 3 gives wake 13.
        wake = dd == model::kDwellForever ? kForever : SatAdd(p.turn, dd);
      } else {
        const RunValue val = resolveActionValue(*Store, act, msg);
        int64_t n = 0;
        switch (val.kind()) {
          case RunValue::Kind::kInt:
            n = val.AsInt();
            break;
          case RunValue::Kind::kFloat:
            // Truncation drops the fraction, so 2.9 waits two turns. Kinds that hold no number
            // leave n at 0, which the clamp below turns into the next turn.
            n = SatTrunc(val.AsFloat());
            break;
          case RunValue::Kind::kNone:
          case RunValue::Kind::kBool:
          case RunValue::Kind::kDimension:
          case RunValue::Kind::kText:
            break;
        }
        wake = SatAdd(p.turn, n);
        // A wake must lie after the current turn: in turn 10, values of 0 and -2 give 10 and 8,
        // and both become 11.
        if (wake <= p.turn) {
          const int64_t clamped = SatAdd(p.turn, 1);
          log::Warn(
              "set_next_wake produced a non-future wake time; clamping to next turn to avoid a "
              "busy loop",
              "context", "scheduling", "turn", p.turn, "requested_wake", wake, "clamped_wake",
              clamped);
          wake = clamped;
        }
      }
      if (act.Path != nullptr) {
        auto [th, tv, ok] = eval::ResolvePathTarget(h, *act.Path, *Store);
        if (ok) setWake(p, tv, wake);
      } else {
        setWake(p, v, wake);
        // Set only when the wake was put directly on the acting entity; a wake sent through a path
        // does not count as its own.
        sc.selfWakeArmed = true;
      }
      return EntityHandle{};
    }

    case model::ActionKind::kForEach: {
      if (act.CollectionIdx.IsNone()) return EntityHandle{};
      const model::Action& au = *act.Authored;
      std::span<const model::PayloadValue> pl = au.Payload;
      if (!au.PayloadSelfRefs.empty()) {
        // Filled once from the acting entity before the walk, so all children receive the same
        // values. The span is taken after the filling because that may grow the buffer and move
        // its cells.
        sc.payload.assign(au.Payload.begin(), au.Payload.end());
        fillSelfRefs(v, au, sc.payload);
        pl = sc.payload;
      }
      // Each child gets its own queued message, at the same depth and with the same delay.
      Store->ForEachChild(h, act.CollectionIdx, [&](EntityHandle c, store::ArchetypeView) {
        enqueueMessage(p, h, c, act.MessageIdx, depth, act.Delay, pl);
      });
      return EntityHandle{};
    }

    case model::ActionKind::kAggregate: {
      if (act.CollectionIdx.IsNone() || act.Field.IsNone()) return EntityHandle{};
      // count covers all children visited, while acc takes in only those that have the field.
      // first makes the first value replace the starting 0; without it the minimum of 5 and 7
      // would come out as 0.
      int64_t count = 0;
      double acc = 0;
      bool first = true;
      bool sawFloat = false;
      const bool counting = act.Agg == model::Aggregation::kCount;
      Store->ForEachChild(h, act.CollectionIdx, [&](EntityHandle, store::ArchetypeView cv) {
        count++;
        // Counting needs no field, so it stops before any lookup and also works when no child
        // field is given.
        if (counting || act.ChildField.IsNone()) return;
        const model::Field* cf = model::At(cv.GetMachine().Fields, act.ChildField);
        if (cf == nullptr) return;
        double x = 0;
        switch (cf->ValueType) {
          case ValueTypeEnum::kInt:
            x = static_cast<double>(cv.GetInt(act.ChildField));
            break;
          case ValueTypeEnum::kFloat:
            x = cv.GetFloat(act.ChildField);
            // One float field among the children is enough to make the whole result a float.
            sawFloat = true;
            break;
          case ValueTypeEnum::kDimension:
            x = 0;
            break;
        }
        switch (act.Agg) {
          case model::Aggregation::kMax:
            if (first || x > acc) acc = x;
            break;
          case model::Aggregation::kMin:
            if (first || x < acc) acc = x;
            break;
          case model::Aggregation::kSum:
            acc += x;
            break;
          case model::Aggregation::kCount:
          case model::Aggregation::kOther:
            break;
        }
        first = false;
      });
      // Integers 2 and 3 sum to the integer 5, while 2 and 0.5 give the float 2.5. With no
      // children acc is still 0, so minimum, maximum and sum all write the integer 0. Integer
      // values pass through a double on the way, which is exact up to 2^53.
      const RunValue res = counting   ? RunValue::Int(count)
                           : sawFloat ? RunValue::Float(acc)
                                      : RunValue::Int(SatTrunc(acc));
      // Goes through the common write, so its type rules hold here too: a float result does not go
      // into an integer field.
      applyUpdateOp(
          a, row, act.Field, model::UpdateOp::kSet, [] { return "set"; }, res);
      report(updates, actionPos, fieldName(m, act.Field), "set", res);
      return EntityHandle{};
    }

    case model::ActionKind::kPassivate:
      // SetPassive is called only on the change from active to passive; repeating the action on a
      // passive row does nothing.
      if (!a.PassiveAt(row)) v.SetPassive();
      return EntityHandle{};

    case model::ActionKind::kOther:
      return EntityHandle{};
  }
  return EntityHandle{};
}

}  // namespace fen::runtime
