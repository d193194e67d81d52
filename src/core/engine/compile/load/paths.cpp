/*
 * Links dotted path expressions in conditions and actions to the compiled state machines. One
 * shared pass walks the compiled machines beside their raw forms, once for events and once for
 * handlers, and pairs list entries by position. The condition and action linkers parse each path
 * into hops and a terminal, then use the terminal's type to check and convert the literal that
 * goes with it. Problems gather as strings and become a single failure at the end of the pass,
 * while a missing compiled counterpart stops it at once. Reference slots must already carry their
 * target indexes, because parsing follows them.
 */
#include "core/engine/compile/load/paths.h"

#include <cmath>
#include <memory>
#include <utility>

#include "core/engine/compile/load/actions.h"
#include "core/engine/compile/load/conditions.h"
#include "core/engine/compile/load/payloads.h"
#include "core/engine/model/distribution.h"
#include "platform/text/text.h"

namespace fen::load {

namespace {

using authoring::RawAction;
using authoring::RawCondition;
using model::ValueTypeEnum;

// text split at every ".", empty segments kept.
std::vector<std::string_view> SplitDots(std::string_view text) {
  // The pieces are views into text and copy nothing, so they are valid only while the caller's
  // buffer is. "self.a" gives two pieces, "self..a" gives three with an empty one in the middle,
  // and empty text gives one empty piece, so the result always has a last entry.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string Joined(const std::vector<std::string>& problems, std::string_view head) {
  return Sprintf("%s found %d error(s):\n  %s", head, problems.size(),
                 JoinStrings(problems, "\n  "));
}

// The type the path reaches: the last hop's target.
const model::StateMachine* FinalType(const model::PathExpr& p, const model::StateMachine& acting,
                                     const model::Config& cfg) {
  // A path without hops ends on the acting type itself. Paths from parsePathExpr have at least one
  // hop, because it demands three segments.
  if (p.Hops.empty()) return &acting;
  return cfg.StateMachineAt(p.Hops.back().TargetMachineIdx);
}

// Every raw type and state must have its compiled counterpart; conversion guarantees it.
Status CheckCounterparts(const model::NameMap<authoring::RawStateMachine>& machines,
                         const model::Config& cfg) {
  // The linking pass walks the compiled side and skips what has no match, so a raw machine or
  // state lost in conversion would go unlinked without a word. This walk goes the other way, from
  // raw to compiled, and stops at the first gap.
  for (const auto& [name, raw] : machines) {
    const model::StateMachine* sm = cfg.GetStateMachine(name);
    if (sm == nullptr) {
      return Fail(Errorf("BUG: machine %q in raw config but not in final config", name));
    }
    for (const auto& [state, _] : raw.States) {
      if (sm->GetState(state) == nullptr) {
        return Fail(Errorf("BUG: state %q on machine %q in raw config but not in final config",
                           state, name));
      }
    }
  }
  return Ok();
}

// Links the conditions and actions of one event or handler.
void LinkBody(std::vector<model::Condition>& conds, const std::vector<RawCondition>& raw_conds,
              std::vector<model::Action>& actions, const std::vector<RawAction>& raw_actions,
              const model::StateMachine& sm, const model::Config& cfg,
              model::DimensionRegistry& dims, const std::string& context,
              std::vector<std::string>& problems) {
  // Conditions go before actions, which fixes the order of their problems in the final message.
  for (std::string& p : linkConditionPaths(conds, raw_conds, sm, cfg, dims, context)) {
    problems.push_back(std::move(p));
  }
  for (std::string& p : linkActionPaths(actions, raw_actions, sm, cfg, dims, context)) {
    problems.push_back(std::move(p));
  }
}

void LinkGroups(std::vector<model::MessagesAccepted>& groups,
                const std::vector<authoring::RawMessagesAccepted>& raw,
                const model::StateMachine& sm, const model::Config& cfg,
                model::DimensionRegistry& dims, const std::string& base,
                std::vector<std::string>& problems) {
  // Raw and compiled entries are paired by position, so conversion has to keep their order. The
  // double bound ends each loop at the shorter list.
  for (size_t g = 0; g < raw.size() && g < groups.size(); ++g) {
    const authoring::RawMessagesAccepted& rg = raw[g];
    std::vector<model::Handler>& handlers = groups[g].Handlers;
    for (size_t h = 0; h < rg.Handlers.size() && h < handlers.size(); ++h) {
      const authoring::RawHandler& rh = rg.Handlers[h];
      const std::string context = Sprintf("%s, message %q, handler %q", base, rg.Message, rh.Name);
      LinkBody(handlers[h].Conditions, rh.Conditions, handlers[h].Actions, rh.Actions, sm, cfg,
               dims, context, problems);
    }
  }
}

// The Config's dimension registry, writable; made when a hand-built Config has none.
model::DimensionRegistry& Registry(model::Config& cfg, model::WriteKey key) {
  // The registry must exist before Mutable is called, since the result is a reference that the
  // whole pass keeps interning into.
  if (cfg.Dimensions == nullptr) cfg.Dimensions = model::NewDimensionRegistry();
  return model::Mutable(cfg.Dimensions, key);
}

}  // namespace

Result<model::PathExpr> parsePathExpr(std::string_view text, const model::StateMachine& machine,
                                      const model::Config& cfg) {
  const std::vector<std::string_view> segs = SplitDots(text);
  // Three segments are the least that can name self, one hop and a terminal, so "self.region" is
  // refused here.
  if (segs.size() < 3 || segs[0] != "self") {
    return Fail(
        Errorf("path expression %q: must start with 'self' and have at least 3 segments", text));
  }
  model::PathExpr p;
  p.Raw = text;
  p.Hops.reserve(segs.size() - 2);
  const model::StateMachine* current = &machine;
  // Only the middle segments are hops. For self.order.customer.region, i takes 1 and 2, which
  // records the hops through order and customer and leaves region as the terminal. Each name is
  // looked up on the type that the previous hop reached.
  for (size_t i = 1; i + 1 < segs.size(); ++i) {
    auto slot = current->ReferenceIndex.find(segs[i]);
    // An index entry for which At yields no slot is treated like an unknown name, so the subscript
    // below can rely on the slot being there.
    if (slot == current->ReferenceIndex.end() ||
        model::At(current->ReferenceSlots, slot->second) == nullptr) {
      return Fail(Errorf("path expression %q: reference slot %q not found on machine %q", text,
                         segs[i], current->Name));
    }
    const model::EntityTypeIdx target = current->ReferenceSlots[slot->second.pos()].EntityIdx;
    const model::StateMachine* next = cfg.StateMachineAt(target);
    // A slot can exist although its entity type was not resolved. There is then no type on which
    // to look up the next segment, so the walk has to end.
    if (next == nullptr) {
      return Fail(
          Errorf("path expression %q: reference slot %q on machine %q has unresolved "
                 "entity type",
                 text, segs[i], current->Name));
    }
    p.Hops.push_back(model::PathHop{slot->second, target});
    current = next;
  }
  const std::string_view terminal = segs.back();
  // Fields are tried first, so a name that is both can't be reached as a slot at the end of a
  // path. In the middle of a path the same name still works as a slot, since only slots are
  // searched there.
  if (auto f = current->FieldIndex.find(terminal); f != current->FieldIndex.end()) {
    p.FieldIdx = f->second;
    if (const model::Field* field = current->FieldAt(f->second)) p.ValueType = field->ValueType;
  } else if (auto r = current->ReferenceIndex.find(terminal); r != current->ReferenceIndex.end()) {
    // FieldIdx and ValueType keep their defaults for a slot terminal, so callers have to ask
    // IsRefTarget before they rely on the value type.
    p.RefSlotIdx = r->second;
  } else {
    return Fail(
        Errorf("path expression %q: terminal %q is not a field or reference slot on "
               "machine %q",
               text, terminal, current->Name));
  }
  return p;
}

Status resolveConditionValue(model::Condition& c, const model::Config& cfg,
                             const model::PathExpr& path, const model::StateMachine& final_type,
                             std::string_view context, model::DimensionRegistry& dims,
                             const RawCondition& raw) {
  // This has to come before the field lookup, because a slot terminal carries no field index.
  if (path.IsRefTarget()) return Fail("conditions cannot target reference slots");
  const model::Field* f = final_type.FieldAt(path.FieldIdx);
  if (f == nullptr) return Fail(Errorf("unsupported value type %d for path %q", -1, path.Raw));
  const std::string& op = raw.Operator;
  const authoring::Value& value = raw.Value;

  // A taxonomy field is compared by the index of its value, so it is settled before the type
  // switch. In the int case a text such as north would turn into 0 instead of being looked up.
  if (!f->TaxonomyName.empty()) {
    if (!model::intOperators.contains(op)) {
      return Fail(Errorf("unsupported operator %q for taxonomy field in path %q", op, path.Raw));
    }
    auto tax = cfg.Taxonomy.find(f->TaxonomyName);
    if (tax == cfg.Taxonomy.end()) {
      return Fail(Errorf("taxonomy %q not found for field in path %q", f->TaxonomyName, path.Raw));
    }
    // Taxonomy values are matched as the author wrote them, as direct conditions match them.
    const std::string text = authoredText(value);
    auto vi = tax->second.ValueIndex.find(text);
    if (vi == tax->second.ValueIndex.end()) {
      return Fail(Errorf("taxonomy %q has no value %q (path %q)", f->TaxonomyName, text, path.Raw));
    }
    c.IntValue = vi->second.value();
    return Ok();
  }

  switch (f->ValueType) {
    case ValueTypeEnum::kInt:
      if (!model::intOperators.contains(op)) {
        return Fail(Errorf("unsupported operator %q for int field in path %q", op, path.Raw));
      }
      // A literal that is not a number is not refused. It leads to a warning here and the
      // comparison value becomes 0 below.
      warnNonNumericComparison(raw.Field, op, value, raw.ValueFromPayload, raw.Lag, "int", context);
      if (value.IsInt()) {
        c.IntValue = value.AsInt();
      } else if (value.IsFloat()) {
        // Truncation goes toward zero, so 2.9 becomes 2 and -2.9 becomes -2. The result passes
        // through SaturatingInt64 because a plain cast of a double outside the int64 range is
        // undefined in C++.
        c.IntValue = model::SaturatingInt64(std::trunc(value.AsFloat()));
      } else if (value.IsUint()) {
        c.IntValue = model::SaturatingInt64(static_cast<double>(value.AsUint()));
      } else {
        c.IntValue = 0;
      }
      return Ok();
    case ValueTypeEnum::kFloat:
      if (!model::floatOperators.contains(op)) {
        return Fail(Errorf("unsupported operator %q for float field in path %q", op, path.Raw));
      }
      warnNonNumericComparison(raw.Field, op, value, raw.ValueFromPayload, raw.Lag, "float",
                               context);
      if (value.IsFloat()) {
        c.FloatValue = value.AsFloat();
      } else if (value.IsInt()) {
        c.FloatValue = static_cast<double>(value.AsInt());
      } else if (value.IsUint()) {
        c.FloatValue = static_cast<double>(value.AsUint());
      } else {
        c.FloatValue = 0;
      }
      return Ok();
    case ValueTypeEnum::kDimension:
      if (!model::dimensionOperators.contains(op)) {
        return Fail(
            Errorf("dimension field in path %q supports only is/is_not, not %q", path.Raw, op));
      }
      // valueText gives empty text for bools, nulls, lists and maps, so a condition with the value
      // true compares against the empty text.
      c.DimValue = dims.Intern(valueText(value));
      return Ok();
  }
  // Each case above returns, so only a value type without a case gets here.
  return Fail(
      Errorf("unsupported value type %d for path %q", static_cast<int>(f->ValueType), path.Raw));
}

std::vector<std::string> linkConditionPaths(std::vector<model::Condition>& conds,
                                            const std::vector<RawCondition>& raw,
                                            const model::StateMachine& sm, const model::Config& cfg,
                                            model::DimensionRegistry& dims,
                                            std::string_view context) {
  std::vector<std::string> out;
  for (size_t i = 0; i < raw.size() && i < conds.size(); ++i) {
    const RawCondition& rc = raw[i];
    if (!isIndirectPath(rc.Field)) continue;
    const std::string where = Sprintf("%s, condition on %q", context, rc.Field);
    Result<model::PathExpr> path = parsePathExpr(rc.Field, sm, cfg);
    if (!path) {
      out.push_back(Sprintf("%s: %v", where, path.error()));
      // A condition whose path doesn't parse stays as conversion left it. The recorded problem
      // still makes the whole pass fail.
      continue;
    }
    model::Condition& c = conds[i];
    // The type is read before the move below hands the path's contents to the shared read-only
    // object. From then on the code uses shared and no longer path.
    c.ValueType = path->ValueType;
    auto shared = std::make_shared<const model::PathExpr>(std::move(*path));
    // Path is set before the value is resolved, so it stays on the condition even when the
    // operator or the literal is refused.
    c.Path = shared;
    const model::StateMachine* final_type = FinalType(*shared, sm, cfg);
    if (final_type == nullptr) continue;  // parsing resolved every hop
    if (Status st = resolveConditionValue(c, cfg, *shared, *final_type, where, dims, rc); !st) {
      out.push_back(Sprintf("%s: %v", where, st.error()));
    }
  }
  return out;
}

std::vector<std::string> linkActionPaths(std::vector<model::Action>& actions,
                                         const std::vector<RawAction>& raw,
                                         const model::StateMachine& sm, const model::Config& cfg,
                                         model::DimensionRegistry& dims, std::string_view context) {
  std::vector<std::string> out;
  for (size_t i = 0; i < raw.size() && i < actions.size(); ++i) {
    const RawAction& a = raw[i];
    model::Action& act = actions[i];
    const bool is_update = act.Kind == model::ActionKind::kUpdate;
    // A value taken from the payload or the sender is not known at load time, so the literal is
    // neither interned nor checked for such an action.
    const bool from_message = !a.ValueFromPayload.empty() || !a.ValueFromSender.empty();
    bool done = false;

    if (isIndirectPath(a.Field)) {
      // done tells the value step further down that nothing is left to do, and only a
      // set_reference clears it again. A kind that is neither update nor set_reference, such as
      // set_next_wake, gets its Path and nothing more.
      done = true;
      const std::string where = Sprintf("%s, %s action on %q", context, a.Type, a.Field);
      Result<model::PathExpr> parsed = parsePathExpr(a.Field, sm, cfg);
      if (!parsed) {
        out.push_back(Sprintf("%s: %v", where, parsed.error()));
        continue;
      }
      // This is a copy because the next line moves the parsed path away, while the checks below
      // still need its type and terminal.
      const model::PathExpr path = *parsed;
      act.Path = std::make_shared<const model::PathExpr>(std::move(*parsed));
      if (is_update && path.IsRefTarget()) {
        out.push_back(Sprintf("%s: update action cannot target a reference slot", where));
        continue;
      }
      if (act.Kind == model::ActionKind::kSetReference) {
        if (path.IsRefTarget()) {
          // The index counts slots of the type at the end of the path, not of the acting type, so
          // it has a meaning only together with Path.
          act.ReferenceIdx = path.RefSlotIdx;
          done = false;  // its value path is still to be linked
        } else {
          out.push_back(Sprintf(
              "%s: set_reference path must resolve to a reference slot, not a field", where));
          continue;
        }
      } else if (is_update) {
        const ValueTypeEnum t = path.ValueType;
        // The default depends on the terminal's type, which is first known here: an update of
        // visits without an operator adds, one of tier sets. An operator the author wrote is kept,
        // even an unknown one.
        if (act.Operator.empty()) act.SetOperator(t == ValueTypeEnum::kDimension ? "set" : "add");
        // This runs after the default is filled in, so a dimension update without an operator has
        // become "set" and passes. Dimension values are interned texts, on which arithmetic has no
        // meaning.
        if (t == ValueTypeEnum::kDimension &&
            (act.Operator == "add" || act.Operator == "subtract")) {
          out.push_back(Sprintf("%s: operator %q is not valid for dimension field (indirect path)",
                                where, act.Operator));
          continue;
        }
        if (t == ValueTypeEnum::kDimension && !from_message && !a.Value.IsNull()) {
          // The text is replaced by its registry index, stored as int64_t. ValueIsDimension tells
          // such an index apart from an ordinary integer literal.
          act.Value = int64_t{dims.Intern(valueText(a.Value)).value()};
          act.ValueIsDimension = true;
        }
        if (!from_message) {
          // With an int terminal, the literal 1.5 is refused. The message is pushed without a
          // prefix because the helper is already given where.
          if (Status st = rejectFloatLiteralIntoIntField(a.Value, t, a.Field, where); !st) {
            out.push_back(st.error().Message());
            continue;
          }
          const model::StateMachine* final_type = FinalType(path, sm, cfg);
          const model::Field* f =
              final_type == nullptr ? nullptr : final_type->FieldAt(path.FieldIdx);
          warnActionValueTypeMismatch(a.Value, t, f != nullptr ? f->TaxonomyName : "", a.Field,
                                      where);
        }
      }
    }

    // This is reached with a direct target or with a target path that ended on a slot, so one
    // action can carry both Path and ValuePath. The value path starts at the acting type too, not
    // at the type that the target path reached.
    if (!done && act.Kind == model::ActionKind::kSetReference && a.Value.IsString() &&
        isIndirectPath(a.Value.AsString())) {
      const std::string& text = a.Value.AsString();
      const std::string where = Sprintf("%s, set_reference value %q", context, text);
      Result<model::PathExpr> value_path = parsePathExpr(text, sm, cfg);
      if (!value_path) {
        out.push_back(Sprintf("%s: %v", where, value_path.error()));
      } else if (!value_path->IsRefTarget()) {
        out.push_back(Sprintf("%s: value path must resolve to a reference slot", where));
      } else {
        act.ValuePath = std::make_shared<const model::PathExpr>(std::move(*value_path));
      }
    }
  }
  return out;
}

namespace {

// Which bodies a path linking pass walks; it chooses the headline of the error too.
enum class PathSite : uint8_t { kEvents, kHandlers };

Status linkPaths(const model::NameMap<authoring::RawStateMachine>& machines, model::Config& cfg,
                 model::WriteKey key, PathSite site) {
  // The check runs before the registry is created or any record is written, so a gap in conversion
  // leaves cfg unchanged.
  if (Status st = CheckCounterparts(machines, cfg); !st) return st;
  model::DimensionRegistry& dims = Registry(cfg, key);
  std::vector<std::string> problems;
  for (const auto& stored : cfg.StateMachines) {
    if (stored == nullptr) continue;
    auto raw = machines.find(stored->Name);
    // A compiled machine without a raw form has no path text to link.
    if (raw == machines.end()) continue;
    const model::StateMachine& sm = *stored;
    switch (site) {
      case PathSite::kEvents:
        // The event pass has nothing to do at machine level; it takes its events from the states
        // below.
        break;
      case PathSite::kHandlers:
        LinkGroups(model::Mutable(stored, key).MessagesAccepted, raw->second.MessagesAccepted, sm,
                   cfg, dims, Sprintf("machine %q", sm.Name), problems);
        break;
    }
    for (const auto& state : sm.States) {
      if (state == nullptr) continue;
      auto rs = raw->second.States.find(state->Name);
      if (rs == raw->second.States.end()) continue;
      model::State& st = model::Mutable(state, key);
      switch (site) {
        case PathSite::kEvents: {
          const std::vector<authoring::RawEvent>& events = rs->second.Events;
          for (size_t e = 0; e < events.size() && e < st.Events.size(); ++e) {
            model::Event& ev = st.Events[e];
            const std::string context =
                Sprintf("machine %q, state %q, event %q", sm.Name, st.Name, ev.Name);
            LinkBody(ev.Conditions, events[e].Conditions, ev.Actions, events[e].Actions, sm, cfg,
                     dims, context, problems);
          }
          break;
        }
        case PathSite::kHandlers:
          LinkGroups(st.MessagesAccepted, rs->second.MessagesAccepted, sm, cfg, dims,
                     Sprintf("machine %q, state %q", sm.Name, st.Name), problems);
          break;
      }
    }
  }
  if (problems.empty()) return Ok();
  switch (site) {
    case PathSite::kEvents:
      return Fail(Joined(problems, "path expression linking"));
    case PathSite::kHandlers:
      return Fail(Joined(problems, "handler path expression linking"));
  }
  // Both enumerators return inside the switch. This return covers the path that the language still
  // allows after it.
  return Ok();
}

}  // namespace

// A failure undoes nothing: entries that linked keep their paths and values, so a Config from a
// failed pass is only partly linked.
Status linkPathExpressions(const model::NameMap<authoring::RawStateMachine>& machines,
                           model::Config& cfg, model::WriteKey key) {
  return linkPaths(machines, cfg, key, PathSite::kEvents);
}

// The compiled handlers must be in place by now. Pairing stops at the shorter list, so without
// them the pass would return Ok with no handler path linked.
Status linkHandlerPathExpressions(const model::NameMap<authoring::RawStateMachine>& machines,
                                  model::Config& cfg, model::WriteKey key) {
  return linkPaths(machines, cfg, key, PathSite::kHandlers);
}

}  // namespace fen::load
