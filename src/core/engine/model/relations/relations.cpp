/*
 * Extracts the links between entity types from a Config, tells which of them join two different
 * types, and writes them as JSON. BuildRelations hands the Config to a Builder, which visits each
 * entity type in turn and appends to a single list: first the reference slots, then whatever the
 * walk over the actions yields. Links whose target cannot be found stay in the list, marked as
 * unresolved, and the edge tests filter them out. FormatModelValue supplies the value text for
 * updates of a reference.
 */
#include "core/engine/model/relations/relations.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/engine/model/walk.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::relations {

// The check for an empty target is needed besides Unresolved: a message to the sender has no
// target type and yet is not marked as unresolved.
bool ResolvedCrossEntity(const Relation& r) {
  return !r.Unresolved && !r.SourceEntity.empty() && !r.TargetEntity.empty() &&
         r.SourceEntity != r.TargetEntity;
}

bool SpawnEdge(const Relation& r) {
  return r.Kind == model::RelationKind::kSpawn && ResolvedCrossEntity(r);
}

// Both kinds count because both come from an emitted message; Builder::Message only relabels the
// ones that carry an authored update.
bool MessageEdge(const Relation& r) {
  return (r.Kind == model::RelationKind::kMessage ||
          r.Kind == model::RelationKind::kUpdateReference) &&
         ResolvedCrossEntity(r);
}

bool ReferenceEdge(const Relation& r) {
  return r.Kind == model::RelationKind::kReference && ResolvedCrossEntity(r);
}

// --- FormatModelValue ---

namespace {

// Texts are written without quotes or escapes, so the lists ["a b"] and ["a", "b"] both print as
// [a b]. The result is for reading and cannot be parsed back. Nested values are handled by
// recursion.
void AppendJSONValue(std::string* out, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      out->append("<nil>");
      return;
    case json::Value::Kind::kBool:
      out->append(v.b ? "true" : "false");
      return;
    case json::Value::Kind::kNumber:
    case json::Value::Kind::kString:
      out->append(v.text);
      return;
    case json::Value::Kind::kArray:
      out->push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out->push_back(' ');
        AppendJSONValue(out, v.items[i]);
      }
      out->push_back(']');
      return;
    case json::Value::Kind::kObject: {
      // Maps print with their keys sorted, as a decoded map would.
      std::vector<const std::pair<std::string, json::Value>*> members;
      // Sorts pointers, which leaves the value untouched and copies no members. The stable sort
      // keeps members with equal keys in their given order.
      members.reserve(v.members.size());
      for (const auto& m : v.members) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      out->append("map[");
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out->push_back(' ');
        out->append(members[i]->first);
        out->push_back(':');
        AppendJSONValue(out, members[i]->second);
      }
      out->push_back(']');
      return;
    }
  }
}

std::string FormatFloatValue(double f) {
  // Whole values that fit a signed 64-bit integer print as integers (2^63 itself does not
  // fit, so the upper bound is exclusive).
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range test has to come before the cast, since converting a double that does not fit
  // int64_t is undefined. Thus 5.0 prints as "5", while 2.5, infinities, NaN and 1e19 go to
  // FormatFloat.
  if (std::isfinite(f) && f == std::trunc(f) && f >= -kTwo63 && f < kTwo63) {
    return Itoa(static_cast<int64_t>(f));
  }
  return FormatFloat(f, 'g', -1, 64);
}

}  // namespace

// The branch is picked by the exact type held, so 0 and false print as "0" and "false". No value,
// a decoded null and an empty text all give the same empty string.
std::string FormatModelValue(const model::Scalar& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::string();
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return Itoa(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloatValue(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          // A decoded null is no value, like an absent one; nested nulls print as <nil>.
          if (x == nullptr || x->IsNull()) return std::string();
          std::string out;
          AppendJSONValue(&out, *x);
          return out;
        }
      },
      v);
}

// --- BuildRelations ---

namespace {

// Keeps a reference to the Config, which must outlive the builder. Run moves the collected list
// out, so a builder is meant for one run.
class Builder {
 public:
  explicit Builder(const model::Config& cfg) : cfg_(cfg) {}

  std::vector<Relation> Run() {
    for (const auto& sm : cfg_.StateMachines) {
      if (sm == nullptr) continue;
      Machine(*sm);
    }
    // out_ is a member, so returning it without the move would copy the whole list.
    return std::move(out_);
  }

 private:
  // The name of entity type idx, or empty when idx names none.
  std::string_view TypeName(model::EntityTypeIdx idx) const {
    const model::StateMachine* sm = cfg_.StateMachineAt(idx);
    return sm == nullptr ? std::string_view() : std::string_view(sm->Name);
  }

  void Machine(const model::StateMachine& sm) {
    for (const model::ReferenceSlot& slot : sm.ReferenceSlots) {
      Relation r;
      r.Kind = model::RelationKind::kReference;
      r.SourceEntity = sm.Name;
      r.Target = slot.Name;
      // A slot whose index names no type still yields a relation: Target keeps the slot's name,
      // TargetEntity stays empty and the relation is marked as unresolved.
      r.TargetEntity = TypeName(slot.EntityIdx);
      r.Unresolved = r.TargetEntity.empty();
      out_.push_back(std::move(r));
    }
    model::ForEachAction(
        sm, [&](const model::Action& a, const model::ActionSite& site) { Action(sm, a, site); });
  }

  void Action(const model::StateMachine& sm, const model::Action& action,
              const model::ActionSite& site) {
    const model::Action* a = &action;
    const int64_t i = site.Index;
    switch (a->Kind) {
      case model::ActionKind::kNewEntity: {
        Relation r = FromSite(sm, site, i);
        r.Kind = model::RelationKind::kSpawn;
        const model::StateMachine* target = cfg_.StateMachineAt(a->EntityIdx);
        if (target != nullptr) {
          r.TargetEntity = target->Name;
          // The state is looked up in the spawned type, not in the spawning one. A state that is
          // not found leaves TargetState empty but does not make the relation unresolved, which
          // depends on the type alone.
          if (const model::State* s = target->StateAt(a->StateIdx)) r.TargetState = s->Name;
        }
        r.Unresolved = r.TargetEntity.empty();
        out_.push_back(std::move(r));
        break;
      }
      case model::ActionKind::kEmitMessage:
        out_.push_back(Message(sm, site, i, *a));
        break;
      // These kinds add no relation. Listing them without a default lets a compiler that checks
      // enum switches point out a newly added kind.
      case model::ActionKind::kTransition:
      case model::ActionKind::kUpdate:
      case model::ActionKind::kSetReference:
      case model::ActionKind::kSetNextWake:
      case model::ActionKind::kForEach:
      case model::ActionKind::kAggregate:
      case model::ActionKind::kPassivate:
      case model::ActionKind::kOther:
        break;
    }
  }

  // Works in two steps: the target is found from the action first, then an authored update may
  // replace some of the result. The order matters because both steps set Kind and can set Target.
  Relation Message(const model::StateMachine& sm, const model::ActionSite& site, int64_t i,
                   const model::Action& a) const {
    Relation r = FromSite(sm, site, i);
    r.Kind = model::RelationKind::kMessage;
    r.Message = cfg_.MessageNameAt(a.MessageIdx);
    // The sender's type is not known from the action, so TargetEntity stays empty, and MessageEdge
    // does not count such a relation.
    if (a.TargetIsSender) {
      r.Target = "sender";
    } else if (a.TargetRefIdx.IsNone() ||
               a.TargetRefIdx.value() >= static_cast<int64_t>(sm.ReferenceSlots.size())) {
      r.Unresolved = true;
    } else {
      const model::ReferenceSlot& slot = sm.ReferenceSlots[a.TargetRefIdx.pos()];
      r.Target = slot.Name;
      r.TargetEntity = TypeName(slot.EntityIdx);
      r.Unresolved = r.TargetEntity.empty();
    }
    // Only the kind and the authored parts change here. Message, TargetEntity and Unresolved keep
    // what was found above, so an update can still be an edge to the slot's type.
    if (a.AuthoredUpdateRef != nullptr) {
      const model::AuthoredUpdateRef& u = *a.AuthoredUpdateRef;
      r.Kind = model::RelationKind::kUpdateReference;
      r.Target = u.Target;
      r.Field = u.Field;
      r.Operator = u.Operator;
      r.Value = FormatModelValue(u.Value);
    }
    return r;
  }

  // Fills in the source side shared by spawns and messages. The site's pointers may be null, and
  // the matching names then stay empty.
  static Relation FromSite(const model::StateMachine& sm, const model::ActionSite& site,
                           int64_t i) {
    Relation r;
    r.SourceEntity = sm.Name;
    r.SourceState = site.StateName();
    if (site.Event != nullptr) r.SourceEvent = site.Event->Name;
    if (site.Group != nullptr) r.SourceMessage = site.Group->Message;
    if (site.Handler != nullptr) r.SourceHandler = site.Handler->Name;
    r.ActionIndex = i;
    // InHandler comes first so that Group and Handler are dereferenced only for an action inside a
    // handler. Either of them being synthetic is enough.
    r.Synthetic = site.InHandler() && (site.Group->Synthetic || site.Handler->Synthetic);
    return r;
  }

  const model::Config& cfg_;
  std::vector<Relation> out_;
};

}  // namespace

std::vector<Relation> BuildRelations(const model::Config* cfg) {
  if (cfg == nullptr) return {};
  return Builder(*cfg).Run();
}

// --- JSON ---

void WriteRelationJSON(json::Writer& w, const Relation& r) {
  // Drops a key whose text is empty. The kind and the source entity are written without this
  // helper, so they appear in every object.
  auto text = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  w.BeginObject();
  w.Key("kind").String(model::String(r.Kind));
  w.Key("source_entity").String(r.SourceEntity);
  text("target_entity", r.TargetEntity);
  text("target", r.Target);
  text("source_state", r.SourceState);
  text("source_event", r.SourceEvent);
  text("source_message", r.SourceMessage);
  text("source_handler", r.SourceHandler);
  // Tests for presence and not for zero, because 0 is the position of a first action and has to be
  // written. Relations made from reference slots carry no index.
  if (r.ActionIndex.has_value()) w.Key("action_index").Int(*r.ActionIndex);
  text("target_state", r.TargetState);
  text("message", r.Message);
  text("field", r.Field);
  text("operator", r.Operator);
  text("value", r.Value);
  // The flags are written only when true, so a reader must take a missing key as false.
  if (r.Unresolved) w.Key("unresolved").Bool(true);
  if (r.Synthetic) w.Key("synthetic").Bool(true);
  w.EndObject();
}

// An empty span still gives a valid, empty array.
void WriteRelationsJSON(json::Writer& w, std::span<const Relation> rels) {
  w.BeginArray();
  for (const Relation& r : rels) WriteRelationJSON(w, r);
  w.EndArray();
}

}  // namespace fen::relations
