/*
 * Rewrites authoring shorthand in place into the plainer forms it stands for. An update_reference
 * action in an event becomes an emit_message, and the entity type it targets gains a matching
 * message group whose handler performs the update; the two halves meet through a message name
 * built from slot and field and through the payload key "value". Separately, probability matrices
 * written as a column are turned into a single row, and a lone stochastic handler without
 * probabilities receives 1.0.
 */
#include "core/engine/compile/load/desugar.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/engine/compile/load/capture.h"
#include "core/engine/model/event.h"
#include "platform/text/text.h"

namespace fen::load {

namespace {

using authoring::RawAction;
using authoring::RawMessagesAccepted;
using authoring::RawStateMachine;

bool declaresDimension(const RawStateMachine& sm, std::string_view field) {
  return std::any_of(sm.Fields.Dimensions.begin(), sm.Fields.Dimensions.end(),
                     [&](const authoring::RawField& f) { return f.Name == field; });
}

// The operator the synthetic handler's update will apply: an empty word defaults as the
// update conversion defaults it ("set" on a dimension field, "add" otherwise).
std::string effectiveOperator(const RawStateMachine* target, const RawAction& a) {
  // An authored operator wins. With none given, a null target or a field that is not a dimension
  // yields "add".
  if (!a.Operator.empty()) return a.Operator;
  return target != nullptr && declaresDimension(*target, a.Field) ? "set" : "add";
}

// Builds the receiving half: one handler with one update that takes its value from the payload key
// "value", the same key the emitted message fills.
RawMessagesAccepted syntheticGroup(const std::string& message, const RawAction& a) {
  RawAction update;
  update.Type = "update";
  update.Field = a.Field;
  // The operator is copied as authored, even when empty, so the default is still applied by the
  // later update conversion.
  update.Operator = a.Operator;
  update.ValueFromPayload = "value";
  update.syntheticUpdateReferenceHandler = true;
  authoring::RawHandler handler;
  handler.Name = updateReferenceHandlerName(message);
  handler.Actions.push_back(std::move(update));
  RawMessagesAccepted group;
  group.Message = message;
  group.Handlers.push_back(std::move(handler));
  return group;
}

// One group made in this build: the operator its handler applies and where it came from.
struct MadeGroup {
  // Holds the effective operator and not the authored word, so an empty operator and an explicit
  // "add" on a counter count as equal.
  std::string op;
  std::string site;
};

}  // namespace

// The target here is the slot's name, not the entity type: slot back and field got give
// "__update_back_got". Slots of the same name in different types can therefore share a message
// name while pointing at different types.
std::string updateReferenceMessageName(std::string_view target, std::string_view field) {
  return Sprintf("__update_%s_%s", target, field);
}

std::string updateReferenceHandlerName(std::string_view message) {
  return "auto_" + std::string(message);
}

// Runs of whitespace collapse to one space and only the first character of each word changes, so
// "foo  barBaz" becomes "Foo BarBaz". Decoding a whole rune keeps a multi-byte first letter from
// being cut in half.
std::string titleCase(std::string_view s) {
  std::string out;
  for (std::string_view word : Fields(s)) {
    if (!out.empty()) out += ' ';
    int size = 0;
    DecodeRune(word, &size);
    out += ToUpper(word.substr(0, static_cast<size_t>(size)));
    out += word.substr(static_cast<size_t>(size));
  }
  return out;
}

// Tries spellings from the most literal to the most changed and returns the first that exists. For
// "big_store" these are "big_store", "Big_store", "Big Store" and "BigStore". An empty result
// means none matched.
std::string resolveNameByCasing(std::string_view name,
                                const std::function<bool(std::string_view)>& exists) {
  std::string spaced(name);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  spaced = titleCase(spaced);
  std::string joined = spaced;
  std::erase(joined, ' ');
  for (const std::string& candidate : {std::string(name), titleCase(name), spaced, joined}) {
    if (exists(candidate)) return candidate;
  }
  return "";
}

// Edits machines as it goes, so after a failure they are already partly rewritten, and each faulty
// action has been dropped from its list. Walking in declaration order fixes both the order of the
// problems and which site counts as the first for a group.
Status desugarUpdateReference(authoring::NameMap<RawStateMachine>& machines,
                              const DeclOrder& order) {
  std::vector<std::string> problems;
  // (target entity type, message) -> the group made for it in this build.
  std::map<std::pair<std::string, std::string>, MadeGroup> made;
  auto declared = [&](std::string_view n) { return machines.find(n) != machines.end(); };

  for (const std::string& sm_name : declaredKeyOrder(order.StateMachines, machines)) {
    RawStateMachine& sm = machines.find(sm_name)->second;
    std::vector<std::string> declared_states;
    if (auto it = order.States.find(sm_name); it != order.States.end()) {
      declared_states = it->second;
    }
    for (const std::string& st_name : declaredKeyOrder(declared_states, sm.States)) {
      authoring::RawState& st = sm.States.find(st_name)->second;
      for (authoring::RawEvent& ev : st.Events) {
        const std::string where =
            Sprintf("machine %q, state %q, event %q", sm_name, st_name, ev.Name);
        // The list is rebuilt in order, so an emitted message takes the exact place of the action
        // it replaces.
        std::vector<RawAction> rewritten;
        rewritten.reserve(ev.Actions.size());
        for (RawAction& a : ev.Actions) {
          if (a.Type != model::kUpdateReferenceWord) {
            rewritten.push_back(std::move(a));
            continue;
          }
          if (a.Target.empty()) {
            problems.push_back(where + ": update_reference missing target");
            continue;
          }
          // Tested before the slot lookup, so a slot that is itself named sender cannot be reached
          // this way.
          if (a.Target == "sender") {
            problems.push_back(where +
                               ": update_reference does not support target: sender (use "
                               "emit_message in handlers)");
            continue;
          }
          if (a.Field.empty()) {
            problems.push_back(where + ": update_reference missing field");
            continue;
          }
          auto slot =
              std::find_if(sm.References.begin(), sm.References.end(),
                           [&](const authoring::RawReference& r) { return r.Name == a.Target; });
          if (slot == sm.References.end()) {
            problems.push_back(
                Sprintf("%s: %v", where, Sprintf("unknown reference slot %q", a.Target)));
            continue;
          }
          // An entity named on the slot wins; otherwise the slot's own name is matched against the
          // declared types, so slot "big_store" can find "BigStore".
          std::string target_type = !slot->Entity.empty() ? std::string(slot->Entity)
                                                          : resolveNameByCasing(a.Target, declared);
          if (target_type.empty()) {
            problems.push_back(
                Sprintf("%s: %v", where,
                        Sprintf("cannot resolve entity type for reference slot %q", a.Target)));
            continue;
          }
          auto target_it = machines.find(target_type);
          // A slot may name an entity that is not declared. The pointer is then null and no group
          // is made, but the emit is still added.
          RawStateMachine* target = target_it != machines.end() ? &target_it->second : nullptr;
          const std::string message = updateReferenceMessageName(a.Target, a.Field);

          // Sites that reach one group must apply one operator: the group's handler has
          // only one, and an "add" must never silently become a "set".
          if (target != nullptr) {
            const std::string op = effectiveOperator(target, a);
            // The key includes the type because the message name alone does not identify the
            // receiver. The first site creates the entry and later ones compare against it: an
            // empty operator on a counter records "add", so a later "set" through the same slot
            // name is a problem.
            auto [it, fresh] = made.try_emplace({target_type, message}, MadeGroup{op, where});
            if (!fresh && it->second.op != op) {
              problems.push_back(Sprintf(
                  "%s: update_reference of field %q through slot %q uses operator %q, but %s "
                  "updates it through message %q with operator %q",
                  where, a.Field, a.Target, op, it->second.site, message, it->second.op));
              continue;
            }
            // Adding the group only once keeps the target from getting a second handler for the
            // same message. The target may be the machine being walked; that is fine, since the
            // loops run over its states and not over MessagesAccepted.
            if (fresh) target->MessagesAccepted.push_back(syntheticGroup(message, a));
          }

          RawAction emit;
          emit.Type = "emit_message";
          emit.Target = a.Target;
          emit.Message = message;
          emit.Payload.emplace("value", a.Value);
          // Marks the payload value as meant for a dimension field, which the emit alone does not
          // show.
          if (target != nullptr && declaresDimension(*target, a.Field)) {
            emit.dimensionLiteralKeys.push_back("value");
          }
          // Keeps the authored slot, field, operator and value beside the emit, where the operator
          // would otherwise be lost.
          emit.updateReferenceAnnotation =
              std::make_shared<const authoring::UpdateReferenceAnnotation>(
                  authoring::UpdateReferenceAnnotation{a.Target, a.Field, a.Operator, a.Value});
          rewritten.push_back(std::move(emit));
        }
        // The old list holds moved-from actions by now, so it has to be replaced as a whole.
        ev.Actions = std::move(rewritten);
      }
    }
  }
  if (problems.empty()) return Ok();
  return Fail(Errorf("update_reference desugaring found %d error(s):\n  %s", problems.size(),
                     JoinStrings(problems, "\n  ")));
}

// Turns N rows of one number into one row of N, so [[0.2], [0.8]] becomes [[0.2, 0.8]]. A matrix
// with age keys, or with a row of another length, stays untouched, and running this again on its
// own result changes nothing.
void desugarColumnRows(authoring::RawProbabilityMatrix& matrix) {
  if (matrix.AgeKeys.has_value() || matrix.Rows.empty()) return;
  for (const auto& row : matrix.Rows) {
    if (row.size() != 1) return;
  }
  model::ProbabilityDistribution single;
  single.reserve(matrix.Rows.size());
  for (const auto& row : matrix.Rows) single.push_back(row[0]);
  matrix.Rows.assign(1, std::move(single));
}

// With a single handler there is nothing to choose between, so missing rows become [[1.0]]. Age
// keys are cleared along with that, because the new row belongs to none. Two or more handlers
// without rows are left as they are.
void desugarGroupProbabilities(RawMessagesAccepted& group) {
  if (group.Decision == "stochastic" && group.Handlers.size() == 1 &&
      group.Probabilities.Rows.empty()) {
    group.Probabilities.Rows.assign(1, model::ProbabilityDistribution{1.0});
    group.Probabilities.AgeKeys.reset();
  }
  desugarColumnRows(group.Probabilities);
}

// Covers groups on the type and on its states, as well as each state's own matrix, which gets only
// the column rewrite and no default.
void desugarRawProbabilities(authoring::NameMap<RawStateMachine>& machines) {
  for (auto& [name, sm] : machines) {
    for (RawMessagesAccepted& g : sm.MessagesAccepted) desugarGroupProbabilities(g);
    for (auto& [st_name, st] : sm.States) {
      desugarColumnRows(st.Probabilities);
      for (RawMessagesAccepted& g : st.MessagesAccepted) desugarGroupProbabilities(g);
    }
  }
}

}  // namespace fen::load
