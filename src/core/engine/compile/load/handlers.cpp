/*
 * Compiles the message handlers of entity types and their states, then settles the conditions that
 * compare with a message's payload. convertAllHandlers walks the compiled types and passes each
 * list of groups down through convertMessagesAccepted to convertHandlers, stores the result in the
 * Config and links the actions in a second pass. Messages and payload keys live in the shared
 * Config, and converting handlers may add to them. What a payload key holds is not settled during
 * conversion, so such conditions are queued as pointers into the stored handlers.
 * resolvePayloadConditions must run once the payload kinds are filled in, and while those handlers
 * are still in place.
 */
#include "core/engine/compile/load/handlers.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/engine/compile/load/actions.h"
#include "core/engine/compile/load/conditions.h"
#include "core/engine/compile/load/linking.h"
#include "core/engine/compile/load/payloads.h"
#include "core/engine/compile/load/states.h"
#include "core/engine/compile/provenance/provenance.h"
#include "core/engine/model/distribution.h"
#include "platform/text/text.h"

namespace fen::load {

namespace {

using authoring::RawHandler;
using authoring::RawMessagesAccepted;

// A source of "payload.colour" reads the key "colour": the prefix is cut off by its length.
constexpr std::string_view kPayloadPrefix = "payload.";

// The Config's dimension registry, writable; made when a hand-built Config has none.
model::DimensionRegistry& Registry(model::Config& cfg, model::WriteKey key) {
  // The registry is stored const in the Config, so writing to it takes the caller's WriteKey.
  if (cfg.Dimensions == nullptr) cfg.Dimensions = model::NewDimensionRegistry();
  return model::Mutable(cfg.Dimensions, key);
}

// A bracket reading the handled payload gets the slot of its key.
void SetPayloadSlot(std::shared_ptr<const model::BracketExpr>& bracket, model::Config& cfg,
                    std::string_view message) {
  if (bracket == nullptr || !bracket->Source.starts_with(kPayloadPrefix)) return;
  // The expression is shared and const, so the slot goes into a copy that then replaces this
  // pointer. Other holders of the old expression do not see the change.
  auto copy = std::make_shared<model::BracketExpr>(*bracket);
  // The lookup adds the key when the message does not have it yet, so a bracket may name a key
  // that nothing has registered so far.
  copy->SourceIdx = payloadKeyIndexForMessage(
      cfg, message, std::string_view(bracket->Source).substr(kPayloadPrefix.size()));
  bracket = std::move(copy);
}

// One marked action is enough to mark the handler; a handler without actions is not marked.
bool CarriesDesugarMarker(const RawHandler& h) {
  return std::any_of(h.Actions.begin(), h.Actions.end(), [](const authoring::RawAction& a) {
    return a.syntheticUpdateReferenceHandler;
  });
}

// Lives as long as the program, so a reference to a key list can bind to it when the message is
// unknown.
const std::vector<std::string> kNoKeys;

const std::vector<std::string>& PayloadKeys(const model::Config& cfg, model::MessageIdx m) {
  return cfg.PayloadKeysOf(m);
}

// Links the actions of every converted handler of groups, paired with the raw groups.
// A failure is also recorded under site (the key of the groups' state, or of the entity
// type) in reported, when given.
void LinkGroups(std::vector<model::MessagesAccepted>& groups,
                const std::vector<RawMessagesAccepted>& raw, const model::StateMachine& sm,
                const model::Config& cfg, std::string_view base, std::vector<std::string>& texts,
                const provenance::ConfigPath& site, std::unordered_set<std::string>* reported) {
  // Raw and compiled entries are paired by position, which holds because conversion emits one
  // entry per raw entry in the same order. The bounds on both lists matter when conversion failed:
  // the compiled list was then not replaced and may be empty.
  for (size_t g = 0; g < raw.size() && g < groups.size(); ++g) {
    std::vector<model::Handler>& handlers = groups[g].Handlers;
    for (size_t h = 0; h < raw[g].Handlers.size() && h < handlers.size(); ++h) {
      const std::string context =
          Sprintf("%s, message %q, handler %q", base, raw[g].Message, raw[g].Handlers[h].Name);
      // A failure is noted and the loop goes on, so one load reports the linking errors of every
      // handler.
      if (Status st = linkHandlerActions(handlers[h], raw[g].Handlers[h], sm, cfg, context); !st) {
        texts.push_back(st.error().Message());
        if (reported != nullptr) reported->insert(site.Key());
      }
    }
  }
}

}  // namespace

// Finds the slot of a key in a message's payload, adding the key at the end when it is new.
// Existing slots never move, so indices handed out earlier stay valid. An unknown message gives
// kNoIndex and adds nothing.
int64_t payloadKeyIndexForMessage(model::Config& cfg, std::string_view message,
                                  std::string_view key) {
  auto m = cfg.MessageNameIndex.find(message);
  if (m == cfg.MessageNameIndex.end()) return model::kNoIndex;
  std::vector<std::string>& keys = cfg.PayloadKeysFor(m->second);
  std::vector<model::TaxonomyIdx>& kinds = cfg.PayloadDimsFor(m->second);
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it != keys.end()) return static_cast<int64_t>(it - keys.begin());
  // With keys [a, b] and a request for c, c takes slot 2; the kinds are first brought to length 2
  // and then get an unseen entry for c, so both lists have three.
  keys.emplace_back(key);
  kinds.resize(keys.size() - 1, model::PayloadKindUnseen);  // keep the two lists in step
  kinds.push_back(model::PayloadKindUnseen);
  return static_cast<int64_t>(keys.size() - 1);
}

// Converts the handlers of one message in order and stops at the first error. The conditions
// waiting for a payload kind reach pending only if the whole list succeeds, because on failure the
// handlers they point into are destroyed. Payload keys added to cfg before the failure remain.
Result<std::vector<model::Handler>> convertHandlers(
    const std::vector<RawHandler>& handlers, const model::StateMachine& sm, model::Config& cfg,
    model::DimensionRegistry& dims, std::string_view message, std::string_view location,
    std::vector<PendingPayloadCondition>& pending, const log::Logger* logger) {
  // Must come first: SetPayloadSlot looks the message up by name and would get kNoIndex for one
  // not yet registered.
  const model::MessageIdx m = registerMessage(cfg, message);
  std::vector<model::Handler> out;
  out.reserve(handlers.size());
  std::vector<PendingPayloadCondition> queued;
  for (size_t j = 0; j < handlers.size(); ++j) {
    const RawHandler& rh = handlers[j];
    if (rh.Name.empty()) {
      return Fail(Errorf("%s, handler[%d]: handler name is required", location, j));
    }
    const std::string where = Sprintf("%s, handler %q", location, rh.Name);
    Result<std::vector<model::Condition>> conds =
        convertConditions(rh.Conditions, sm, dims, cfg.Taxonomy, /*handler=*/true, where, logger);
    if (!conds) return Fail(Errorf("%s: %w", where, conds.error()));
    for (model::Condition& c : *conds) SetPayloadSlot(c.Bracket, cfg, message);

    Result<std::vector<model::Action>> acts =
        convertActionsInner(rh.Actions, sm, cfg, dims, /*handler=*/true, logger);
    if (!acts) return Fail(Errorf("%s: %w", where, acts.error()));
    // Unlike a bracket, value_from_payload on an action adds no key: the key must already be in
    // the message's list, otherwise the handler is refused. The slot replaces the literal value,
    // which is cleared.
    for (size_t k = 0; k < rh.Actions.size() && k < acts->size(); ++k) {
      const std::string& key = rh.Actions[k].ValueFromPayload;
      if (key.empty()) continue;
      const std::vector<std::string>& keys = PayloadKeys(cfg, m);
      auto it = std::find(keys.begin(), keys.end(), key);
      if (it == keys.end()) {
        return Fail(
            Errorf("%s: value_from_payload references unregistered payload key %q for message %q",
                   where, key, message));
      }
      (*acts)[k].PayloadIdx = model::PayloadSlotIdx(static_cast<int64_t>(it - keys.begin()));
      (*acts)[k].Value = std::monostate{};
    }
    for (model::Action& a : *acts) SetPayloadSlot(a.Bracket, cfg, message);

    model::Handler h;
    h.Name = rh.Name;
    h.Conditions = std::move(*conds);
    h.Actions = std::move(*acts);
    h.MessageIdx = m;
    h.Synthetic = CarriesDesugarMarker(rh);
    // The conditions stay where they are from here on: moving the handler or its list moves
    // the vectors' storage, not the conditions in it.
    for (size_t i = 0; i < h.Conditions.size() && i < rh.Conditions.size(); ++i) {
      if (h.Conditions[i].ValueFromPayload.empty()) continue;
      const authoring::Value& v = rh.Conditions[i].Value;
      // Both forms of the value are kept, since the key's kind decides later which is needed: the
      // scalar for dimension and numeric keys, the authored text for taxonomy values.
      queued.push_back(PendingPayloadCondition{&h.Conditions[i], std::string(message),
                                                      toScalar(v), authoredText(v)});
    }
    out.push_back(std::move(h));
  }
  for (PendingPayloadCondition& p : queued) pending.push_back(std::move(p));
  return out;
}

// Converts the groups of one entity type or one state. It holds back the queue as convertHandlers
// does: a failure in a later group also discards the pointers gathered from earlier ones.
Result<std::vector<model::MessagesAccepted>> convertMessagesAccepted(
    const std::vector<RawMessagesAccepted>& groups, const model::StateMachine& sm,
    model::Config& cfg, model::DimensionRegistry& dims, std::string_view location,
    std::vector<PendingPayloadCondition>& pending, const log::Logger* logger) {
  const log::LoggerOrDefault log_to(logger);
  std::vector<model::MessagesAccepted> out;
  out.reserve(groups.size());
  std::vector<PendingPayloadCondition> queued;
  for (size_t i = 0; i < groups.size(); ++i) {
    const RawMessagesAccepted& rg = groups[i];
    if (rg.Message.empty()) {
      return Fail(Errorf("%s, messages_accepted[%d]: message name is required", location, i));
    }
    const std::string where = Sprintf("%s, message %q", location, rg.Message);
    model::MessagesAccepted g;
    g.Message = rg.Message;
    g.MessageIdx = registerMessage(cfg, rg.Message);
    Result<model::SelectorKind> kind = resolveDecision(rg.Decision, "handler");
    if (!kind) return Fail(Errorf("%s: %w", where, kind.error()));
    g.SelectorKind = *kind;

    if (Status st = validateAgeKeys(rg.Probabilities.AgeKeys,
                                    Sprintf("%s, message %q handlers", location, rg.Message));
        !st) {
      return Fail(st.error());
    }
    // Copied only after validateAgeKeys has accepted them, and before the rows are appended to the
    // same table.
    if (rg.Probabilities.AgeKeys.has_value()) g.Probabilities.AgeKeys = *rg.Probabilities.AgeKeys;
    const std::string norm_context = Sprintf("%s.%s.handlers", sm.Name, rg.Message);
    const std::string sum_context = where + ": handler probability row";
    for (size_t k = 0; k < rg.Probabilities.Rows.size(); ++k) {
      if (Status st = appendProbabilityRow(
              g.Probabilities, rg.Probabilities.Rows[k], k,
              Sprintf("%s, message %q, handler probability row %d", location, rg.Message, k),
              sum_context, norm_context, *log_to);
          !st) {
        return Fail(st.error());
      }
    }
    // A group counts as synthetic only when its single handler is marked. If a marked handler
    // shares the group with another, the handler keeps its own flag but the group does not get
    // one.
    g.Synthetic = rg.Handlers.size() == 1 && CarriesDesugarMarker(rg.Handlers[0]);

    Result<std::vector<model::Handler>> handlers =
        convertHandlers(rg.Handlers, sm, cfg, dims, rg.Message, where, queued, log_to.get());
    if (!handlers) return Fail(handlers.error());
    g.Handlers = std::move(*handlers);
    out.push_back(std::move(g));
  }
  for (PendingPayloadCondition& p : queued) pending.push_back(std::move(p));
  return out;
}

// Collects errors instead of stopping, so a bad state does not hide problems in the next one. Only
// linking failures are recorded in reported; conversion failures appear in the returned text
// alone.
Status convertAllHandlers(const model::NameMap<authoring::RawStateMachine>& machines,
                          model::Config& cfg, model::WriteKey key,
                          PendingPayloadConditions* queue, const log::Logger* logger,
                          std::unordered_set<std::string>* reported) {
  // Without a queue from the caller the pending conditions go into this local list and are dropped
  // on return, so nothing resolves them later.
  PendingPayloadConditions unused;
  if (queue == nullptr) queue = &unused;
  model::DimensionRegistry& dims = Registry(cfg, key);
  std::vector<std::string> texts;
  for (const auto& stored : cfg.StateMachines) {
    if (stored == nullptr) continue;
    auto raw_it = machines.find(stored->Name);
    if (raw_it == machines.end()) continue;
    const authoring::RawStateMachine& raw = raw_it->second;
    model::StateMachine& sm = model::Mutable(stored, key);

    // The type's own groups are converted before those of its states. This order decides which
    // slot a newly met payload key receives.
    if (!raw.MessagesAccepted.empty()) {
      std::vector<PendingPayloadCondition> pending;
      Result<std::vector<model::MessagesAccepted>> groups = convertMessagesAccepted(
          raw.MessagesAccepted, sm, cfg, dims, Sprintf("machine %q", sm.Name), pending, logger);
      if (groups) {
        sm.MessagesAccepted = std::move(*groups);
        for (auto& p : pending) queue->push_back(std::move(p));
      } else {
        texts.push_back(groups.error().Message());
      }
    }
    // States in index order; a raw state without a compiled one cannot come from conversion
    // but is reported rather than skipped.
    for (const auto& [name, rs] : raw.States) {
      if (!rs.MessagesAccepted.empty() && sm.GetState(name) == nullptr) {
        texts.push_back(
            Sprintf("messages_accepted on unknown state %q of machine %q", name, sm.Name));
      }
    }
    for (const auto& state : sm.States) {
      if (state == nullptr) continue;
      auto rs = raw.States.find(state->Name);
      if (rs == raw.States.end() || rs->second.MessagesAccepted.empty()) continue;
      std::vector<PendingPayloadCondition> pending;
      Result<std::vector<model::MessagesAccepted>> groups = convertMessagesAccepted(
          rs->second.MessagesAccepted, sm, cfg, dims,
          Sprintf("machine %q, state %q", sm.Name, state->Name), pending, logger);
      if (groups) {
        // Moving the list into the state keeps the handlers' storage, so the pointers queued on
        // the next line refer to conditions now owned by the Config. Copying the list here would
        // leave them pointing at the temporary.
        model::Mutable(state, key).MessagesAccepted = std::move(*groups);
        for (auto& p : pending) queue->push_back(std::move(p));
      } else {
        texts.push_back(groups.error().Message());
      }
    }

    // Linking waits until all groups of this type have been converted and stored, and works on the
    // stored handlers. In the joined text, a type's conversion errors therefore come before its
    // linking errors.
    for (const auto& state : sm.States) {
      if (state == nullptr) continue;
      auto rs = raw.States.find(state->Name);
      if (rs == raw.States.end()) continue;
      LinkGroups(model::Mutable(state, key).MessagesAccepted, rs->second.MessagesAccepted, sm, cfg,
                 Sprintf("machine %q, state %q", sm.Name, state->Name), texts,
                 provenance::MachinePath(sm.Name).State(state->Name), reported);
    }
    LinkGroups(sm.MessagesAccepted, raw.MessagesAccepted, sm, cfg, Sprintf("machine %q", sm.Name),
               texts, provenance::MachinePath(sm.Name), reported);
  }
  if (texts.empty()) return Ok();
  return Fail(Errorf("handler conversion found %d error(s):\n  %s", texts.size(),
                     JoinStrings(texts, "\n  ")));
}

// Completes one queued condition: finds the slot of its key, then reads the value according to
// what the message carries under that key, namely a dimension text, a number or a value of a
// taxonomy. The condition may be partly filled in when an error is returned.
Status resolvePayloadCondition(model::Config& cfg, model::DimensionRegistry& dims,
                               model::Condition& c, std::string_view message,
                               const model::Scalar& raw_value, std::string_view raw_text) {
  const std::string& key = c.ValueFromPayload;
  auto m = cfg.MessageNameIndex.find(message);
  const std::vector<std::string>& keys =
      m == cfg.MessageNameIndex.end() ? kNoKeys : PayloadKeys(cfg, m->second);
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) {
    return Fail(
        Errorf("value_from_payload condition references unregistered payload key %q for message %q",
               key, message));
  }
  const size_t slot = static_cast<size_t>(it - keys.begin());
  c.PayloadIdx = model::PayloadSlotIdx(static_cast<int64_t>(slot));
  // m is valid here: for an unknown message the key list was empty and the function has already
  // returned.
  const std::vector<model::TaxonomyIdx>& kinds = cfg.PayloadDimsFor(m->second);
  // The kinds may be fewer than the keys, and a slot beyond their end counts as unseen.
  const model::TaxonomyIdx kind = slot < kinds.size() ? kinds[slot] : model::PayloadKindUnseen;
  if (kind == model::PayloadKindUnseen) {
    return Fail(
        Errorf("value_from_payload condition references payload key %q for message %q, but no "
               "emit_message site ever populates it (the condition could never match)",
               key, message));
  }
  // Set for all three kinds, so for dimension and numeric keys it holds the special kind value and
  // not the index of a taxonomy.
  c.ExpectTaxonomy = kind;
  const std::string& op = c.Operator;

  if (kind == model::PayloadKindDimension) {
    if (!model::dimensionOperators.contains(op)) {
      return Fail(
          Errorf("value_from_payload condition on dimension key %q supports only "
                 "is/is_not, got %q",
                 key, op));
    }
    c.ValueType = model::ValueTypeEnum::kDimension;
    c.DimValue = dims.Intern(model::ToString(raw_value));
    return Ok();
  }
  if (kind == model::PayloadKindNumeric) {
    if (!model::intOperators.contains(op)) {
      return Fail(Errorf("value_from_payload condition on numeric key %q: unsupported operator %q",
                         key, op));
    }
    if (const int64_t* i = std::get_if<int64_t>(&raw_value)) {
      c.IntValue = *i;
      c.FloatValue = static_cast<double>(*i);
    } else if (const double* f = std::get_if<double>(&raw_value)) {
      c.FloatValue = *f;
      // Both number forms are filled in. For 2.5 the integer is 2 and the float 2.5; a float
      // beyond the int64 range saturates instead of overflowing in the cast.
      c.IntValue = model::SaturatingInt64(std::trunc(*f));
    } else {
      c.IntValue = 0;
      c.FloatValue = 0;
    }
    // Decides by value, not by how the number was written: 2.5 differs from 2 and makes the
    // comparison a float one, while 3.0 leaves ValueType as it was. NaN equals nothing, so it
    // counts as float too.
    if (!(c.FloatValue == std::trunc(c.FloatValue))) c.ValueType = model::ValueTypeEnum::kFloat;
    return Ok();
  }

  const model::TaxonomyDefinition* tax = cfg.TaxonomyAt(kind);
  // The operator is checked before the missing taxonomy is, so the message needs a name even when
  // there is no definition; the index is printed then.
  const std::string tax_name = tax != nullptr ? tax->Name : Itoa(kind.value());
  if (op != "is" && op != "is_not") {
    return Fail(
        Errorf("value_from_payload condition on categorical key %q (dimension %q) "
               "supports only is/is_not, got %q",
               key, tax_name, op));
  }
  if (tax == nullptr) {
    return Fail(
        Errorf("value_from_payload condition: dimension %q for key %q not found", tax_name, key));
  }
  // Matches the authored text against the taxonomy's values, and the condition then compares by
  // the value's index.
  auto vi = tax->ValueIndex.find(raw_text);
  if (vi == tax->ValueIndex.end()) {
    return Fail(
        Errorf("value_from_payload condition: dimension %q has no value %q", tax_name, raw_text));
  }
  c.IntValue = vi->second.value();
  return Ok();
}

// Resolves the queue in the order it was filled and stops at the first error. In that case the
// queue is left as it is, with the conditions before the failing one already resolved.
Status resolvePayloadConditions(model::Config& cfg, model::WriteKey key,
                                PendingPayloadConditions* pending) {
  if (pending == nullptr) return Ok();
  model::DimensionRegistry& dims = Registry(cfg, key);
  for (PendingPayloadCondition& p : *pending) {
    if (p.Cond == nullptr) continue;
    if (Status st =
            resolvePayloadCondition(cfg, dims, *p.Cond, p.MessageName, p.RawValue, p.RawText);
        !st) {
      return st;
    }
  }
  // Swapping with an empty queue drops the pointers into the handlers and frees the storage, so a
  // second call finds nothing to do.
  PendingPayloadConditions().swap(*pending);
  return Ok();
}

}  // namespace fen::load
