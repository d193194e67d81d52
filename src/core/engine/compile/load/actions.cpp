/*
 * Turns authored actions into the model's actions, checking them on the way and stopping at the
 * first error. Each action goes through the same steps: its type is looked up, its target field
 * found, its kind's own rules applied, and last any value read from a message put in place. Later
 * steps read or replace what earlier ones stored, so their order matters. The config and the
 * dimension registry are shared by all steps and grow as message names and dimension values are
 * met; entries added before a failure stay there. Bracket expressions, distributions and literal
 * checks are separate functions that the steps call.
 */
#include "core/engine/compile/load/actions.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/engine/compile/load/conditions.h"
#include "core/engine/compile/load/payloads.h"
#include "core/engine/compile/load/states.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::load {

using authoring::RawAction;
using authoring::Value;
using model::ValueTypeEnum;

// Returns the index a name already has, or appends it and uses the old size as its index. The
// first two distinct names get 0 and 1, and a repeat of the first gets 0 again. List and index
// must change together, so that MessageNames[idx] is the name that maps to idx.
model::MessageIdx registerMessage(model::Config& cfg, std::string_view name) {
  if (auto it = cfg.MessageNameIndex.find(name); it != cfg.MessageNameIndex.end()) {
    return it->second;
  }
  const model::MessageIdx idx{static_cast<int64_t>(cfg.MessageNames.size())};
  cfg.MessageNames.emplace_back(name);
  cfg.MessageNameIndex.emplace(std::string(name), idx);
  return idx;
}

// Tests the shape only: a non-empty family name, a '[' and a final ']'. So stock[self.kind] passes
// and [self.kind] does not. Text that passes is at least two characters longer than the position
// of '[', which parseBracketExpr needs for its length arithmetic.
bool isBracketForm(std::string_view text) {
  const size_t open = text.find('[');
  return open != std::string_view::npos && open != 0 && text.ends_with(']');
}

// Splits text into family, prefix and key, and expects text that isBracketForm accepts. In
// stock[payload.product] the '[' is at 5 and the length is 22, so the inner part starts at 6 and
// has 22 - 5 - 2 = 15 characters, payload.product. The site changes only the wording of errors;
// handler decides whether message sources are allowed.
Result<model::BracketExpr> parseBracketExpr(std::string_view text,
                                            const model::StateMachine& machine, bool handler,
                                            BracketSite site) {
  const bool in_action = site == BracketSite::kAction;
  const size_t open = text.find('[');
  const std::string_view family = text.substr(0, open);
  auto fam = machine.FamilyIndex.find(family);
  if (fam == machine.FamilyIndex.end() || fam->second < 0 ||
      static_cast<size_t>(fam->second) >= machine.Families.size()) {
    return Fail(Errorf("bracket expression %q: %q is not a field family on machine %q", text,
                       family, machine.Name));
  }
  const model::FieldFamily& ff = machine.Families[static_cast<size_t>(fam->second)];
  const std::string_view inner = text.substr(open + 1, text.size() - open - 2);
  // The split is at the first dot, so payload.a.b has the prefix payload and the key a.b.
  const size_t dot = inner.find('.');
  if (dot == std::string_view::npos) {
    return Fail(in_action
                    ? Errorf("bracket expression %q: source %q must be prefix.key (e.g., "
                             "payload.product)",
                             text, inner)
                    : Errorf("bracket expression %q: source %q must be prefix.key", text, inner));
  }
  const std::string_view prefix = inner.substr(0, dot);
  const std::string_view key = inner.substr(dot + 1);
  model::BracketExpr b;
  b.FamilyBaseIdx = ff.BaseIdx;
  b.FamilySize = ff.Size;
  b.CatalogName = ff.CatalogName;
  const char* site_word = in_action ? "actions" : "conditions";
  if (prefix == "self") {
    auto fi = machine.FieldIndex.find(key);
    const model::Field* f = fi != machine.FieldIndex.end() ? machine.FieldAt(fi->second) : nullptr;
    if (f == nullptr) {
      return Fail(Errorf("bracket expression %q: field %q not found on machine %q", text, key,
                         machine.Name));
    }
    // Source and family must share a catalogue, since the source's value picks the family member.
    // A source field with no catalogue cannot be compared and is let through.
    if (!f->CatalogName.empty() && f->CatalogName != ff.CatalogName) {
      return Fail(
          Errorf("bracket expression %q: source field %q is from "
                 "catalog %q but family %q is from "
                 "catalog %q",
                 text, key, f->CatalogName, family, ff.CatalogName));
    }
    b.SetSource("self");
    b.SourceIdx = fi->second.value();
    return b;
  }
  if (prefix == "payload" || prefix == "sender") {
    if (!handler) {
      return Fail(Errorf("bracket expression %q: %s.* is only valid in handler %s", text, prefix,
                         site_word));
    }
    // The key is not checked against any message or sender here. It is kept as text, for example
    // payload.product, and kNoIndex marks that there is no field of this machine to read.
    b.SetSource(std::string(prefix) + "." + std::string(key));
    b.SourceIdx = model::kNoIndex;
    return b;
  }
  return Fail(in_action ? Errorf("bracket expression %q: unknown source prefix %q (expected "
                                 "payload, self, or sender)",
                                 text, prefix)
                        : Errorf("bracket expression %q: unknown source prefix %q", text, prefix));
}

// Reads one required number from a distribution mapping. Integers are accepted as well as floats,
// so mean: 5 works. Infinity and NaN are refused here, before any range check sees them.
Result<double> distParam(const Value& mapping, std::string_view kind, std::string_view name) {
  const Value* v = mapping.Find(name);
  if (v == nullptr) {
    return Fail(Errorf("%s distribution: missing required parameter %q", kind, name));
  }
  if (!v->IsInt() && !v->IsFloat()) {
    return Fail(
        Errorf("%s distribution: parameter %q must be a number, got %v (%T)", kind, name, *v, *v));
  }
  const double d = v->Number();
  if (!std::isfinite(d)) {
    return Fail(
        Errorf("%s distribution: parameter %q must be a finite number, got %v", kind, name, *v));
  }
  return d;
}

// Has three outcomes: an empty optional for a value that is not a map, which callers treat as an
// ordinary literal; a filled optional for a valid distribution; and an error for any other map.
// Callers must therefore test both the result and the optional inside it.
Result<std::optional<model::ValueDistribution>> parseValueDistribution(const Value& value) {
  if (!value.IsMap()) return std::optional<model::ValueDistribution>();
  const Value* dist = value.Find("distribution");
  if (dist == nullptr) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.entries()) keys.push_back(Sprint(k));
    // Sorted so that the list in the message does not depend on the order of the map's entries.
    std::sort(keys.begin(), keys.end());
    return Fail(
        Errorf("update value is a map but has no %q key (keys: %v); "
               "did you misspell %q?",
               "distribution", keys, "distribution"));
  }
  const std::string kind = valueText(*dist);
  model::ValueDistribution out;
  std::vector<std::string_view> params;
  // Every range check is written so that it fails for NaN as well (distParam
  // already refuses non-finite numbers).
  if (kind == "normal") {
    params = {"mean", "std"};
    Result<double> mean = distParam(value, kind, "mean");
    if (!mean) return Fail(mean.error());
    Result<double> sd = distParam(value, kind, "std");
    if (!sd) return Fail(sd.error());
    // Zero is allowed here, as are equal bounds for uniform; only exponential needs its parameter
    // strictly above zero.
    if (!(*sd >= 0)) return Fail(Errorf("normal distribution: std %g must be >= 0", *sd));
    out.Kind = model::ValueDistKind::kNormal;
    out.Mean = *mean;
    out.Std = *sd;
  } else if (kind == "uniform") {
    params = {"min", "max"};
    Result<double> lo = distParam(value, kind, "min");
    if (!lo) return Fail(lo.error());
    Result<double> hi = distParam(value, kind, "max");
    if (!hi) return Fail(hi.error());
    if (!(*hi >= *lo)) {
      return Fail(Errorf("uniform distribution: max %g must be >= min %g", *hi, *lo));
    }
    out.Kind = model::ValueDistKind::kUniform;
    out.Min = *lo;
    out.Max = *hi;
  } else if (kind == "exponential") {
    params = {"rate"};
    Result<double> rate = distParam(value, kind, "rate");
    if (!rate) return Fail(rate.error());
    if (!(*rate > 0)) return Fail(Errorf("exponential distribution: rate %g must be > 0", *rate));
    out.Kind = model::ValueDistKind::kExponential;
    out.Rate = *rate;
  } else {
    return Fail(
        Errorf("unknown distribution kind %q (expected normal, uniform "
               "or exponential)",
               kind));
  }
  // The first unknown key in byte order, so the message does not change from
  // run to run.
  std::vector<std::string> unknown;
  // Runs after the required parameters were read, so a misspelt key is usually reported as the
  // missing one: with mean and sd, normal complains that std is missing. This check catches
  // extras, such as rate beside a complete mean and std.
  for (const auto& [k, v] : value.entries()) {
    const std::string name = Sprint(k);
    if (name == "distribution") continue;
    if (std::find(params.begin(), params.end(), name) == params.end()) unknown.push_back(name);
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    return Fail(Errorf("%s distribution: unknown parameter %q", kind, unknown.front()));
  }
  return std::optional<model::ValueDistribution>(out);
}

// Accepts a whole number above zero, written as an integer or a float: 3 and 3.0 pass, while 0,
// 2.5 and -1.0 fail. A null value, meaning none was written, reaches the last error, so a wake
// without any value is refused too.
Status validateWakeLiteral(const Value& value, std::string_view machine) {
  if (value.IsInt()) {
    if (value.AsInt() > 0) return Ok();
    return Fail(Errorf("set_next_wake value must be a positive integer on machine %q, got %d",
                       machine, value.AsInt()));
  }
  if (value.IsFloat()) {
    const double f = value.AsFloat();
    // An infinite wake would never come; like NaN it is no whole number of
    // turns.
    if (!std::isfinite(f) || std::trunc(f) != f) {
      return Fail(
          Errorf("set_next_wake value must be a positive integer on "
                 "machine %q, got non-integer %v",
                 machine, value));
    }
    if (!(f > 0)) {
      return Fail(
          Errorf("set_next_wake value must be a positive integer on "
                 "machine %q, got %v",
                 machine, value));
    }
    return Ok();
  }
  return Fail(
      Errorf("set_next_wake value must be a positive integer on "
             "machine %q, got %v (%T)",
             machine, value, value));
}

// Looks at the literal's type, not its value, so 2.0 is refused for an int field just like 2.5.
// Other field types and other literals pass.
Status rejectFloatLiteralIntoIntField(const Value& value, ValueTypeEnum type,
                                      std::string_view field, std::string_view label) {
  if (type != ValueTypeEnum::kInt || !value.IsFloat()) return Ok();
  return Fail(
      Errorf("%s: update writes float literal %v into int field %q and "
             "would silently truncate; use an "
             "int literal or widen the field to a float measure",
             label, value, field));
}

// Only logs; the action is still converted. At most one warning is given per call, because the
// taxonomy case returns before the type case. Values that are not strings produce none.
void warnActionValueTypeMismatch(const Value& value, ValueTypeEnum type, std::string_view taxonomy,
                                 std::string_view field, std::string_view label,
                                 const log::Logger* logger) {
  if (value.IsNull() || !value.IsString()) return;
  const log::LoggerOrDefault out(logger);
  if (!taxonomy.empty()) {
    out->Warn(
        "update sets a taxonomy-bound field from a string literal; value "
        "coerces to index 0 (use "
        "H3-guarded numeric index)",
        "context", label, "field", field, "taxonomy", taxonomy, "value", value.AsString());
    return;
  }
  if (type == ValueTypeEnum::kInt || type == ValueTypeEnum::kFloat) {
    out->Warn(
        "update value type does not match target field type; value "
        "silently coerces "
        "(0/0.0/\"\")",
        "context", label, "field", field, "field_type", static_cast<int64_t>(type), "value",
        value.AsString());
  }
}

namespace {

bool isUpdateOperator(std::string_view op) {
  return op == "set" || op == "add" || op == "subtract";
}

const model::Field* fieldAt(const model::StateMachine& m, model::FieldIdx idx) {
  return m.FieldAt(idx);
}

// The value type of a field through the field mapping (the field itself when
// the mapping is not there yet).
ValueTypeEnum valueTypeOf(const model::StateMachine& m, model::FieldIdx idx) {
  if (const model::FieldSlot* slot = model::At(m.FieldMapping, idx)) return slot->ValueType;
  const model::Field* f = fieldAt(m, idx);
  // An index that neither lookup knows also yields kInt, so callers must test for a missing field
  // themselves and not infer it from the type.
  return f != nullptr ? f->ValueType : ValueTypeEnum::kInt;
}

// What every per-kind conversion reads: the authored action and where it
// stands.
struct ConvertSite {
  // The members are references, so a site must not outlive the arguments of convertOne. A const
  // ConvertSite still lets the steps change cfg and dims, which is how they register names.
  const RawAction& a;
  const model::StateMachine& machine;
  model::Config& cfg;
  model::DimensionRegistry& dims;
  bool handler;  // a handler's action, not an event's
  const log::Logger* logger;
  // The value comes from the message handled (value_from_payload or
  // value_from_sender).
  bool fromMessage() const { return !a.ValueFromPayload.empty() || !a.ValueFromSender.empty(); }
};

// The target field, for every kind but set_reference (whose path is linked
// later).
[[nodiscard]] Status convertTarget(const ConvertSite& s, model::Action& act) {
  const RawAction& a = s.a;
  const model::StateMachine& machine = s.machine;
  // The branches go from special to plain, and the order counts: an indirect path or bracket text
  // would fail as an unknown name if it reached the plain lookup. An empty field passes through
  // all of them and leaves Field none, which suits kinds that have no target.
  if (act.Kind == model::ActionKind::kSetReference) {
    // Only a path is recognised (Field stays none); the slot and its entity
    // type are linked later.
  } else if (isIndirectPath(a.Field)) {
    // Linked once references are resolved; Field stays none.
  } else if (isBracketForm(a.Field)) {
    Result<model::BracketExpr> br =
        parseBracketExpr(a.Field, machine, s.handler, BracketSite::kAction);
    if (!br) return Fail(Errorf("bracket expression in %s action: %w", a.Type, br.error()));
    // Field points at the first member of the family, while Bracket keeps what is needed to pick
    // the actual member. Code that reads Field has to look at Bracket too.
    act.Field = br->FamilyBaseIdx;
    act.Bracket = std::make_shared<const model::BracketExpr>(std::move(*br));
  } else if (act.Kind == model::ActionKind::kUpdate && a.Apply == "all") {
    auto fam = machine.FamilyIndex.find(a.Field);
    if (fam == machine.FamilyIndex.end() || fam->second < 0 ||
        static_cast<size_t>(fam->second) >= machine.Families.size()) {
      return Fail(Errorf("apply: all on non-family field %q in update action on machine %q",
                         a.Field, machine.Name));
    }
    act.Field = machine.Families[static_cast<size_t>(fam->second)].BaseIdx;
    // Base index plus this flag stands for the whole family; without the flag the action would
    // mean its first member only.
    act.ApplyAll = true;
  } else if (!a.Field.empty()) {
    auto fi = machine.FieldIndex.find(a.Field);
    if (fi == machine.FieldIndex.end()) {
      return Fail(Errorf("unknown field %q in %s action", a.Field, a.Type));
    }
    act.Field = fi->second;
  }
  return Ok();
}

// A dwell is only written on set_next_wake.
[[nodiscard]] Status rejectDwell(const ConvertSite& s) {
  if (!s.a.Dwell.has_value()) return Ok();
  return Fail(Errorf("machine %q: dwell is only valid on set_next_wake actions, not %q",
                     s.machine.Name, s.a.Type));
}

// Settles the operator and value of an update. It needs Field, Bracket and ApplyAll from
// convertTarget. When the field is an indirect path, neither operator branch below runs, so the
// operator is left as authored and is neither defaulted nor checked here.
[[nodiscard]] Status convertUpdate(const ConvertSite& s, model::Action& act) {
  const RawAction& a = s.a;
  const model::StateMachine& machine = s.machine;
  const std::string& name = machine.Name;
  const bool from_message = s.fromMessage();
  Result<std::optional<model::ValueDistribution>> dist = parseValueDistribution(a.Value);
  if (!dist) {
    return Fail(Errorf("update action on %q (machine %q): %w", a.Field, name, dist.error()));
  }
  // For a bracket or apply: all, Field is the family's base, so t is the type of that base member.
  const ValueTypeEnum t = valueTypeOf(machine, act.Field);
  if (dist->has_value()) {
    // Tested before the type because an unlinked field has the fallback type kInt, which would
    // give a misleading message about float fields.
    if (act.Bracket != nullptr || act.ApplyAll || act.Field.IsNone()) {
      return Fail(
          Errorf("update action on %q (machine %q): value: "
                 "{distribution: ...} is only supported on a "
                 "direct field of this machine",
                 a.Field, name));
    }
    if (t != ValueTypeEnum::kFloat) {
      return Fail(
          Errorf("update action on %q (machine %q): only float "
                 "(measure) fields can draw their value "
                 "from a distribution",
                 a.Field, name));
    }
    act.ValueDist = std::make_shared<const model::ValueDistribution>(**dist);
    // Clears the scalar that convertOne made from the map, so the distribution is the only source
    // of the value.
    act.Value = std::monostate{};
  }
  if (!act.Field.IsNone() && !act.ApplyAll) {
    // An omitted operator depends on the type: value 5 on an int field adds 5, while a dimension
    // field is set, since its values are interned names that cannot be summed.
    if (act.Operator.empty()) act.SetOperator(t == ValueTypeEnum::kDimension ? "set" : "add");
    if (!isUpdateOperator(act.Operator)) {
      return Fail(Errorf("unknown operator %q in update action on machine %q", act.Operator, name));
    }
    if (t == ValueTypeEnum::kDimension && act.Operator != "set") {
      return Fail(
          Errorf("operator %q is not valid for dimension field %q in "
                 "update action on machine %q",
                 act.Operator, a.Field, name));
    }
    // Replaces the text with its interned number and sets the flag that marks it as such. Values
    // from a message are skipped, as only the key to read is known now.
    if (t == ValueTypeEnum::kDimension && !from_message && !a.Value.IsNull()) {
      act.Value = int64_t{s.dims.Intern(valueText(a.Value)).value()};
      act.ValueIsDimension = true;
    }
    // These checks concern literals, so they are skipped when the value is drawn from a
    // distribution or arrives with a message.
    if (!from_message && act.ValueDist == nullptr) {
      const std::string label = Sprintf("machine %q, update action on %q", name, a.Field);
      if (Status st = rejectFloatLiteralIntoIntField(a.Value, t, a.Field, label); !st) {
        return Fail(st.error());
      }
      const model::Field* f = fieldAt(machine, act.Field);
      warnActionValueTypeMismatch(a.Value, t, f != nullptr ? f->TaxonomyName : "", a.Field, label,
                                  s.logger);
    }
  } else if (act.ApplyAll) {
    if (act.Operator.empty()) act.SetOperator("add");
    if (!isUpdateOperator(act.Operator)) {
      return Fail(Errorf("unknown operator %q in update action on machine %q", act.Operator, name));
    }
    if (!from_message) {
      const std::string label =
          Sprintf("machine %q, update action on %q (apply: all)", name, a.Field);
      if (Status st = rejectFloatLiteralIntoIntField(a.Value, t, a.Field, label); !st) {
        return Fail(st.error());
      }
    }
  }
  return rejectDwell(s);
}

// The wake time comes from exactly one kind of source: a dwell, a message or a literal. A dwell
// excludes the others, and a message value cannot be checked before run time, so only the literal
// goes through validateWakeLiteral.
[[nodiscard]] Status convertSetNextWake(const ConvertSite& s, model::Action& act) {
  const RawAction& a = s.a;
  const std::string& name = s.machine.Name;
  if (a.Dwell.has_value()) {
    if (!a.Value.IsNull() || s.fromMessage()) {
      return Fail(
          Errorf("set_next_wake on machine %q: dwell cannot be combined with "
                 "value/value_from_payload/value_from_sender",
                 name));
    }
    Result<model::DwellSpec> d = convertDwell(*a.Dwell, Sprintf("machine %q, set_next_wake", name));
    if (!d) return Fail(d.error());
    act.Dwell = std::make_shared<const model::DwellSpec>(*d);
  } else if (!s.fromMessage()) {
    if (Status st = validateWakeLiteral(a.Value, name); !st) return Fail(st.error());
  }
  return Ok();
}

// The message and literal payload of emit_message and for_each.
[[nodiscard]] Status convertSentMessage(const ConvertSite& s, model::Action& act) {
  const RawAction& a = s.a;
  // The name is registered before the payload is built because buildPayload takes the message's
  // index. With neither name nor payload the function succeeds and leaves the action unchanged.
  if (!a.Message.empty()) act.MessageIdx = registerMessage(s.cfg, a.Message);
  if (a.Payload.empty()) return Ok();
  if (a.Message.empty()) {
    return Fail(
        Errorf("emit_message on machine %q has a payload but no message name", s.machine.Name));
  }
  Result<BuiltPayload> built = buildPayload(s.cfg, s.dims, act.MessageIdx, a.Payload,
                                            a.PayloadOrder(), s.machine, a.dimensionLiteralKeys);
  if (!built) return Fail(Errorf("machine %q: %w", s.machine.Name, built.error()));
  act.Payload = std::move(built->Cells);
  act.PayloadSelfRefs = std::move(built->SelfRefs);
  return Ok();
}

[[nodiscard]] Status convertEmitMessage(const ConvertSite& s, model::Action& act) {
  const RawAction& a = s.a;
  const model::StateMachine& machine = s.machine;
  const std::string& name = machine.Name;
  if (Status st = rejectDwell(s); !st) return st;
  if (a.Delay < 0) {
    return Fail(Errorf("emit_message delay must be >= 0 on machine %q, got %d", name, a.Delay));
  }
  act.Delay = a.Delay;
  // The word sender is tested before the slot lookup, so a reference slot with that name cannot be
  // chosen as a target here.
  if (a.Target == "sender") {
    act.TargetIsSender = true;
  } else if (!a.Target.empty()) {
    auto slot = machine.ReferenceIndex.find(a.Target);
    if (slot == machine.ReferenceIndex.end()) {
      return Fail(Errorf("emit_message references unknown reference slot %q on machine %q",
                         a.Target, name));
    }
    act.TargetRefIdx = slot->second;
  }
  if (Status st = convertSentMessage(s, act); !st) return st;
  // Checked after the message, so a bad payload is reported ahead of a missing target.
  if (!act.TargetIsSender && act.TargetRefIdx.IsNone()) {
    return Fail(
        Errorf("emit_message on machine %q has no target (specify "
               "target: sender or a reference slot "
               "name)",
               name));
  }
  return Ok();
}

[[nodiscard]] Status convertForEach(const ConvertSite& s, model::Action& act) {
  const RawAction& a = s.a;
  const std::string& name = s.machine.Name;
  if (Status st = rejectDwell(s); !st) return st;
  if (Status st = convertSentMessage(s, act); !st) return st;
  // A negative delay would deliver before the message was sent, as for
  // emit_message.
  if (a.Delay < 0) {
    return Fail(Errorf("for_each delay must be >= 0 on machine %q, got %d", name, a.Delay));
  }
  act.Delay = a.Delay;
  // Only the presence of a collection is tested; its name is not looked up here.
  if (a.Collection.empty())
    return Fail(Errorf("for_each on machine %q requires a collection", name));
  if (a.Message.empty()) return Fail(Errorf("for_each on machine %q requires a message", name));
  return Ok();
}

[[nodiscard]] Status convertAggregate(const ConvertSite& s, model::Action& act) {
  const RawAction& a = s.a;
  const std::string& name = s.machine.Name;
  if (Status st = rejectDwell(s); !st) return st;
  if (a.Collection.empty()) {
    return Fail(Errorf("aggregate on machine %q requires a collection", name));
  }
  if (a.Operator.empty()) {
    return Fail(
        Errorf("aggregate on machine %q requires an operator (sum, count, max or min)", name));
  }
  if (a.Operator != "sum" && a.Operator != "count" && a.Operator != "max" && a.Operator != "min") {
    return Fail(
        Errorf("aggregate on machine %q: unknown operator %q (expected "
               "sum, count, max "
               "or min)",
               name, a.Operator));
  }
  // The operator goes into its own place through SetAggOp, because convertOne copies Operator for
  // updates alone. There is no default: leaving it out was refused above.
  act.SetAggOp(a.Operator);
  return Ok();
}

[[nodiscard]] Status convertNewEntity(const ConvertSite& s, model::Action& act) {
  const RawAction& a = s.a;
  if (Status st = rejectDwell(s); !st) return st;
  // Leaving visibility out means deferred, so instant has to be asked for.
  if (a.Visibility.empty() || a.Visibility == "deferred") {
    act.Visibility = model::SpawnVisibility::kDeferred;
  } else if (a.Visibility == "instant") {
    act.Visibility = model::SpawnVisibility::kInstant;
  } else {
    return Fail(
        Errorf("new_entity on machine %q: unknown visibility %q "
               "(expected \"deferred\" or \"instant\")",
               s.machine.Name, a.Visibility));
  }
  act.BindName = a.Bind;
  return Ok();
}

[[nodiscard]] Status convertSetReference(const ConvertSite& s, model::Action& act) {
  const RawAction& a = s.a;
  const std::string& name = s.machine.Name;
  if (Status st = rejectDwell(s); !st) return st;
  // Without a source there is nothing more to check here, as the path is linked later. With one,
  // the only accepted form is sender, in a handler and without an entity, since both would name
  // what the reference is to point at.
  if (a.Source.empty()) return Ok();
  if (a.Source != "sender") {
    return Fail(
        Errorf("set_reference on machine %q: unknown source value %q "
               "(only \"sender\" is supported)",
               name, a.Source));
  }
  if (!s.handler) {
    return Fail(
        Errorf("source: sender is only valid in handler actions, found "
               "in event action on machine %q",
               name));
  }
  if (!a.Entity.empty()) {
    return Fail(
        Errorf("set_reference on machine %q: source and entity are mutually exclusive", name));
  }
  act.SourceIsSender = true;
  return Ok();
}

// What the kind itself asks of the authored action.
[[nodiscard]] Status convertByKind(const ConvertSite& s, model::Action& act) {
  switch (act.Kind) {
    case model::ActionKind::kUpdate:
      return convertUpdate(s, act);
    case model::ActionKind::kSetNextWake:
      return convertSetNextWake(s, act);
    case model::ActionKind::kEmitMessage:
      return convertEmitMessage(s, act);
    case model::ActionKind::kForEach:
      return convertForEach(s, act);
    case model::ActionKind::kAggregate:
      return convertAggregate(s, act);
    case model::ActionKind::kNewEntity:
      return convertNewEntity(s, act);
    case model::ActionKind::kSetReference:
      return convertSetReference(s, act);
    case model::ActionKind::kTransition:
    case model::ActionKind::kPassivate:
    case model::ActionKind::kOther:
      // These kinds have no rules of their own beyond refusing a dwell.
      return rejectDwell(s);
  }
  // The switch has no default, so a compiler can warn when a new kind is not handled. This return
  // serves only a value outside the enumerators.
  return Ok();
}

// The value read from the message handled, and the authored form of a desugared
// update_reference.
[[nodiscard]] Status convertMessageValue(const ConvertSite& s, model::Action& act) {
  const RawAction& a = s.a;
  const std::string& name = s.machine.Name;
  if (!a.ValueFromPayload.empty()) {
    if (!s.handler) {
      return Fail(
          Errorf("value_from_payload is only valid in handler actions, "
                 "found in event action on machine "
                 "%q",
                 name));
    }
    // Value now holds the name of the payload key to read, not the value itself. It replaces
    // whatever the earlier steps stored.
    act.Value = a.ValueFromPayload;
  }
  if (!a.ValueFromSender.empty()) {
    if (!s.handler) {
      return Fail(
          Errorf("value_from_sender is only valid in handler actions, "
                 "found in event action on machine "
                 "%q",
                 name));
    }
    act.Value = a.ValueFromSender;
  }
  if (a.updateReferenceAnnotation != nullptr) {
    const authoring::UpdateReferenceAnnotation& ann = *a.updateReferenceAnnotation;
    act.AuthoredUpdateRef = std::make_shared<const model::AuthoredUpdateRef>(
        model::AuthoredUpdateRef{ann.Target, ann.Field, ann.Operator, toScalar(ann.Value)});
    // The authored value lives on in AuthoredUpdateRef, so Value is emptied. This must stay after
    // the assignments above, or a message key could fill it again.
    act.Value = std::monostate{};
  }
  return Ok();
}

// Converts one action. The type is checked against the known names first because SetType
// determines Kind, and each later step branches on Kind. Any failing step ends the conversion and
// the partly filled action is dropped.
Result<model::Action> convertOne(const RawAction& a, const model::StateMachine& machine,
                                 model::Config& cfg, model::DimensionRegistry& dims, bool handler,
                                 const log::Logger* logger) {
  if (!model::knownActionTypes.contains(a.Type)) {
    return Fail(Errorf("unknown action type %q on machine %q", a.Type, machine.Name));
  }
  model::Action act;
  act.SetType(a.Type);
  if (act.Kind == model::ActionKind::kUpdate) act.SetOperator(a.Operator);
  // This is a starting value. Later steps may replace it with an interned dimension number or a
  // message key, or empty it for a distribution.
  act.Value = toScalar(a.Value);
  const ConvertSite site{a, machine, cfg, dims, handler, logger};
  // Must precede convertByKind, because convertUpdate chooses its checks by the Field, Bracket and
  // ApplyAll set here.
  if (Status st = convertTarget(site, act); !st) return Fail(st.error());
  if (Status st = convertByKind(site, act); !st) return Fail(st.error());
  if (Status st = convertMessageValue(site, act); !st) return Fail(st.error());
  return act;
}

}  // namespace

// Converts a list in order, so out[i] belongs to actions[i]. It is all or nothing for the result:
// one bad action discards those already converted. Message names and dimension values registered
// up to that point remain in cfg and dims. An empty list gives an empty result.
Result<std::vector<model::Action>> convertActionsInner(const std::vector<RawAction>& actions,
                                                       const model::StateMachine& machine,
                                                       model::Config& cfg,
                                                       model::DimensionRegistry& dims, bool handler,
                                                       const log::Logger* logger) {
  std::vector<model::Action> out;
  out.reserve(actions.size());
  for (const RawAction& a : actions) {
    Result<model::Action> act = convertOne(a, machine, cfg, dims, handler, logger);
    if (!act) return Fail(act.error());
    out.push_back(std::move(*act));
  }
  return out;
}

}  // namespace fen::load
