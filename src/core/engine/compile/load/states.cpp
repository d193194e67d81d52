/*
 * Converts the authored states of one entity type into model::State records and appends them to
 * the machine. convertStates walks the names in order; for each, convertState expands the terminal
 * shorthand, resolves the decision word, checks the dwell and age keys, builds the probability
 * rows, and then converts the events with their conditions and actions. The state is built apart
 * and joins the machine at the end. The first failure ends the walk and leaves earlier states in
 * the machine, so the caller has to discard it. The machine's fields must be final beforehand, as
 * conditions and actions are converted against them.
 */
#include "core/engine/compile/load/states.h"

#include <cmath>
#include <memory>
#include <set>
#include <utility>

#include "core/engine/compile/load/actions.h"
#include "core/engine/compile/load/capture.h"
#include "core/engine/compile/load/conditions.h"
#include "core/engine/model/distribution.h"
#include "platform/text/text.h"

namespace fen::load {

using authoring::RawDwell;
using model::DwellKind;
using model::SelectorKind;

// Follows the rule used for entity types: declared names in document order, then the others sorted
// by name.
std::vector<std::string> stateOrder(const authoring::NameMap<authoring::RawState>& states,
                                    const std::vector<std::string>& declared) {
  return declaredKeyOrder(declared, states);
}

// The same word can mean different selectors depending on the holder. For "event", both an empty
// word and "stochastic" give kProbabilisticWithStay; for another holder they give kFirstValidWins
// and kStaylessProbabilistic. The error carries no location, so the caller has to add it.
Result<SelectorKind> resolveDecision(std::string_view word, std::string_view holder) {
  const bool events = holder == "event";
  if (word.empty()) {
    return events ? SelectorKind::kProbabilisticWithStay : SelectorKind::kFirstValidWins;
  }
  if (word == "first_wins") return SelectorKind::kFirstValidWins;
  if (word == "stochastic") {
    return events ? SelectorKind::kProbabilisticWithStay : SelectorKind::kStaylessProbabilistic;
  }
  // Other words are looked up by selector name, and the holder plays no part in that.
  if (std::optional<SelectorKind> k = model::selectorKindByName.find(word)) return *k;
  return Fail(Errorf("invalid decision %q", word));
}

// Absent keys mean the rows are not keyed by age, which is valid; a list that is present but empty
// is not.
Status validateAgeKeys(const std::optional<std::vector<int64_t>>& keys, std::string_view location) {
  if (!keys.has_value()) return Ok();
  if (keys->empty() || keys->front() != 0) {
    return Fail(
        Errorf("%s: keyed probabilities must include age key 0 (the row that applies from age 0)",
               location));
  }
  // With the first key fixed at 0, strict growth also rules out negative and repeated keys. For 0,
  // 5, 5 the loop fails at i = 2 with "got 5 after 5".
  for (size_t i = 1; i < keys->size(); ++i) {
    if ((*keys)[i] <= (*keys)[i - 1]) {
      return Fail(Errorf("%s: probability age keys must be strictly increasing, got %d after %d",
                         location, (*keys)[i], (*keys)[i - 1]));
    }
  }
  return Ok();
}

namespace {

// The first key of refused that the dwell gives, in that order, or nullptr.
const char* firstGiven(const RawDwell& d, std::initializer_list<const char*> refused) {
  // The caller's order decides which key is named when several are wrong: "fixed" with both mean
  // and min reports min, because min is listed first.
  for (const char* key : refused) {
    const std::string_view k = key;
    if ((k == "value" && d.Value) || (k == "min" && d.Min) || (k == "max" && d.Max) ||
        (k == "mean" && d.Mean) || (k == "stddev" && d.StdDev)) {
      return key;
    }
  }
  return nullptr;
}

}  // namespace

// Each distribution follows the same sequence: refuse keys that belong to others, require its own,
// check ranges, then fill in only the members it uses. Presence is tested before a value is
// dereferenced, so those checks must stay in that order.
Result<model::DwellSpec> convertDwell(const RawDwell& d, std::string_view location) {
  auto refuse = [&](std::initializer_list<const char*> keys) -> Status {
    if (const char* k = firstGiven(d, keys)) {
      return Fail(Errorf("%s: dwell dist %q does not take %q", location, d.Dist, k));
    }
    return Ok();
  };
  // Catches NaN as well as both infinities.
  auto finite = [&](const char* what, double v) -> Status {
    if (std::isfinite(v)) return Ok();
    return Fail(Errorf("%s: dwell %s must be a finite number, got %g", location, what, v));
  };
  model::DwellSpec out;
  if (d.Dist == "fixed") {
    if (Status st = refuse({"min", "max", "mean", "stddev"}); !st) return Fail(st.error());
    if (!d.Value) return Fail(Errorf("%s: dwell dist \"fixed\" requires value", location));
    if (*d.Value < 1)
      return Fail(Errorf("%s: dwell value must be >= 1, got %d", location, *d.Value));
    out.Kind = DwellKind::kFixed;
    out.Value = *d.Value;
    return out;
  }
  if (d.Dist == "uniform") {
    if (Status st = refuse({"value", "mean", "stddev"}); !st) return Fail(st.error());
    if (!d.Min || !d.Max) {
      return Fail(Errorf("%s: dwell dist \"uniform\" requires min and max", location));
    }
    // Together the two tests also force max to be at least 1.
    if (*d.Min < 1 || *d.Min > *d.Max) {
      return Fail(Errorf("%s: dwell uniform requires 1 <= min <= max, got min=%d max=%d", location,
                         *d.Min, *d.Max));
    }
    out.Kind = DwellKind::kUniform;
    out.Min = *d.Min;
    out.Max = *d.Max;
    return out;
  }
  if (d.Dist == "normal") {
    if (Status st = refuse({"value"}); !st) return Fail(st.error());
    if (!d.Mean || !d.StdDev) {
      return Fail(Errorf("%s: dwell dist \"normal\" requires mean and stddev", location));
    }
    if (Status st = finite("mean", *d.Mean); !st) return Fail(st.error());
    // Negated so that NaN fails here; positive infinity passes this test and is stopped by the
    // finite check that follows.
    if (!(*d.StdDev >= 0)) {
      return Fail(Errorf("%s: dwell stddev must be >= 0, got %g", location, *d.StdDev));
    }
    if (Status st = finite("stddev", *d.StdDev); !st) return Fail(st.error());
    if (d.Min && *d.Min < 1) {
      return Fail(Errorf("%s: dwell min must be >= 1, got %d", location, *d.Min));
    }
    // A missing min becomes 1 before max is compared, so max: 0 on its own is refused with "got
    // min=1 max=0".
    const int64_t min = d.Min.value_or(1);
    if (d.Max && *d.Max < min) {
      return Fail(Errorf("%s: dwell max must be >= min, got min=%d max=%d", location, min, *d.Max));
    }
    out.Kind = DwellKind::kNormal;
    out.Mean = *d.Mean;
    out.Std = *d.StdDev;
    out.Min = min;
    // 0 records that no max was given. It cannot be mistaken for an authored one, which is at
    // least min and therefore at least 1.
    out.Max = d.Max.value_or(0);
    return out;
  }
  if (d.Dist == "exponential") {
    // Only mean and the optional max are accepted; min is refused here, unlike for "normal".
    if (Status st = refuse({"value", "min", "stddev"}); !st) return Fail(st.error());
    if (!d.Mean || !(*d.Mean > 0)) {
      return Fail(Errorf("%s: dwell dist \"exponential\" requires mean > 0", location));
    }
    if (Status st = finite("mean", *d.Mean); !st) return Fail(st.error());
    if (d.Max && *d.Max < 1) {
      return Fail(Errorf("%s: dwell max must be >= 1, got %d", location, *d.Max));
    }
    out.Kind = DwellKind::kExponential;
    out.Mean = *d.Mean;
    out.Max = d.Max.value_or(0);
    return out;
  }
  if (d.Dist == "forever") {
    if (Status st = refuse({"value", "min", "max", "mean", "stddev"}); !st) {
      return Fail(st.error());
    }
    out.Kind = DwellKind::kForever;
    return out;
  }
  return Fail(
      Errorf("%s: unknown dwell dist %q (valid: fixed, uniform, normal, exponential, forever)",
             location, d.Dist));
}

// Adds one row to two parallel lists: Authored keeps the numbers as written, Rows gets the
// normalized copy. The authored copy goes in before the checks, so after a failure the lists
// differ in length and the matrix must be dropped, as convertState does with its unfinished state.
Status appendProbabilityRow(model::AgeMatrix& m, const model::ProbabilityDistribution& authored,
                            size_t j, std::string_view row_context, std::string_view sum_context,
                            std::string_view norm_context, const log::Logger& logger) {
  m.Authored.push_back(authored.Clone());
  if (Status ok = model::CheckNonNegative(authored, row_context); !ok) return Fail(ok.error());
  double sum = 0;
  for (double p : authored) sum += p;
  // Weights need not sum to 1, but {0.2, 0.2} with 0.4 is refused while {0.25, 0.25} just passes.
  // The negated form refuses a NaN sum too.
  if (!(sum >= 0.5)) {
    return Fail(Errorf("%s %d sums to %g (must be >= 0.5)", sum_context, j, sum));
  }
  // Normalize works in place and authored is const, hence the copy.
  model::ProbabilityDistribution row = authored;
  row.Normalize(norm_context, logger);
  m.Rows.Append(row);
  return Ok();
}

namespace {

// Nothing is written to machine's state list or index until the last three statements, so a
// failing state leaves no entry of its own there.
Status convertState(const std::string& name, const authoring::RawState& raw,
                    model::StateMachine& machine, model::Config& cfg,
                    model::DimensionRegistry& dims, const log::Logger* logger) {
  if (name.empty()) return Fail(Errorf("machine %q: state name is empty", machine.Name));
  // Swaps a null logger for the default, since the row loop dereferences the pointer. log_to is a
  // named local so that it outlives every use of that pointer.
  const log::LoggerOrDefault log_to(logger);
  logger = log_to.get();
  const std::string loc = Sprintf("machine %q, state %q", machine.Name, name);

  // Copies, because the terminal shorthand below replaces the authored values while raw stays
  // untouched.
  authoring::RawProbabilityMatrix matrix = raw.Probabilities;
  bool passive_on_entry = raw.PassiveOnEntry;
  if (raw.Terminal) {
    if (!raw.Events.empty() || !raw.Probabilities.Rows.empty()) {
      return Fail(
          Errorf("%s: terminal: true cannot be combined with explicit events or probabilities (it "
                 "already expands to an absorbing state)",
                 loc));
    }
    // With no events, a single row holding the single weight 1.0 keeps the entity in this state.
    // Age keys are cleared as that one row applies at every age, and passive_on_entry is set
    // whatever the author wrote.
    matrix.Rows.assign(1, model::ProbabilityDistribution{1.0});
    matrix.AgeKeys.reset();
    passive_on_entry = true;
  }

  Result<SelectorKind> kind = resolveDecision(raw.Decision, "event");
  if (!kind) return Fail(Errorf("%s: %w", loc, kind.error()));

  auto st = std::make_shared<model::State>();
  if (raw.Dwell.has_value()) {
    Result<model::DwellSpec> dwell = convertDwell(*raw.Dwell, loc);
    if (!dwell) return Fail(dwell.error());
    st->Dwell = std::make_shared<const model::DwellSpec>(*dwell);
  }
  st->Name = name;
  st->Description = raw.Description;
  st->EventSelectorKind = *kind;
  // Kept beside the resolved kind, which cannot tell an omitted decision from a written
  // "stochastic".
  st->DecisionAuthored = raw.Decision;
  st->PassiveOnEntry = passive_on_entry;
  st->Terminal = raw.Terminal;
  st->Events.reserve(raw.Events.size());

  // Checks the local matrix rather than raw, so a terminal state is judged by its expanded form.
  if (Status ok = validateAgeKeys(matrix.AgeKeys, loc); !ok) return Fail(ok.error());
  model::AgeMatrix& probs = st->Probabilities;
  if (matrix.AgeKeys.has_value()) probs.AgeKeys = *matrix.AgeKeys;
  probs.Authored.reserve(matrix.Rows.size());
  const std::string sum_context = loc + ": probability row";
  for (size_t j = 0; j < matrix.Rows.size(); ++j) {
    // Two contexts are passed because appendProbabilityRow adds the row number to the sum message
    // itself, while the non-negative check takes its text ready made, with the number included.
    if (Status ok = appendProbabilityRow(
            probs, matrix.Rows[j], j,
            Sprintf("machine %q, state %q, probability row %d", machine.Name, name, j), sum_context,
            name, *logger);
        !ok) {
      return ok;
    }
  }

  std::set<std::string, std::less<>> seen;
  for (const authoring::RawEvent& rev : raw.Events) {
    if (rev.Name.empty()) return Fail(Errorf("%s: event name is empty", loc));
    // Event names need to be unique only within one state, as the set is created anew for each.
    if (!seen.insert(rev.Name).second) {
      return Fail(Errorf("%s: duplicate event name %q", loc, rev.Name));
    }
    const std::string where =
        Sprintf("machine %q, state %q, event %q", machine.Name, name, rev.Name);
    Result<std::vector<model::Condition>> conds = convertConditions(
        rev.Conditions, machine, dims, cfg.Taxonomy, /*handler=*/false, where, logger);
    if (!conds) return Fail(Errorf("%s: %w", where, conds.error()));
    Result<std::vector<model::Action>> acts =
        convertActionsInner(rev.Actions, machine, cfg, dims, /*handler=*/false, logger);
    if (!acts) return Fail(Errorf("%s: %w", where, acts.error()));
    st->Events.push_back(model::Event{rev.Name, std::move(*conds), std::move(*acts), {}, {}});
  }

  // The position is read before the push and also recorded in StateIndex. Both must happen before
  // the move, which leaves st empty.
  st->Index = model::MachineStateIdx(static_cast<int64_t>(machine.States.size()));
  machine.StateIndex[name] = st->Index;
  machine.States.push_back(std::move(st));
  return Ok();
}

}  // namespace

Status convertStates(const authoring::NameMap<authoring::RawState>& states,
                     const std::vector<std::string>& declared, model::StateMachine& machine,
                     model::Config& cfg, model::DimensionRegistry& dims,
                     const log::Logger* logger) {
  // Each name must be a key of states, as the find result is dereferenced unchecked. The order of
  // this walk fixes the state indexes.
  for (const std::string& name : stateOrder(states, declared)) {
    if (Status st = convertState(name, states.find(name)->second, machine, cfg, dims, logger);
        !st) {
      return st;
    }
  }
  return Ok();
}

}  // namespace fen::load
