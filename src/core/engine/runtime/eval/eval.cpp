/*
 * Evaluates event conditions against an entity's fields, a message payload or an entity reached
 * through references, and picks a candidate from a row of weights. A condition is first resolved
 * to a field or payload slot, then compared by value type; whatever cannot be resolved counts as
 * not passed. The selectors take a mask with one byte per candidate, zero out the failed ones,
 * normalise the rest and compare one random roll with the running sum. Fast variants repeat the
 * arithmetic of the plain ones step by step, so a change to one side must be made to the other.
 */
#include "core/engine/runtime/eval/eval.h"

#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/engine/runtime/arith.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace fen::eval {

namespace {

using model::CondOp;
using model::FieldIdx;
using model::ValueTypeEnum;


// A handle as the logger prints it, formatted only when the record is written.
struct HandleText {
  model::EntityHandle h;
  std::string String() const { return Sprintf("{%d %d}", h.MachineIdx, h.Row); }
};

// The texts "payload.<key>" that collected payload results name: condition results hold
// views, so each text is kept for the life of the process (one per distinct key).
std::string_view payloadFieldText(std::string_view key) {
  static std::mutex mu;
  static std::deque<std::string> texts;
  static std::unordered_map<std::string_view, std::string_view> byKey;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = byKey.find(key); it != byKey.end()) return it->second;
  // Both strings stay in the deque because push_back leaves its existing elements in place. In a
  // vector, growth would move short strings and leave the views in byKey dangling. The map key
  // must view the stored copy too, since the caller's key may not live as long.
  texts.push_back(std::string(key));
  const std::string_view k = texts.back();
  texts.push_back("payload." + std::string(key));
  const std::string_view v = texts.back();
  byKey.emplace(k, v);
  return v;
}

// Gives an empty view when the index names no field. Otherwise the view points into the machine's
// own field name, so it must not outlive the machine.
std::string_view fieldName(const model::StateMachine& m, FieldIdx f) {
  const model::Field* fd = model::At(m.Fields, f);
  return fd == nullptr ? std::string_view() : std::string_view(fd->Name);
}

// An integer read with the derived-age rule.
int64_t readInt(store::ArchetypeView v, FieldIdx f) {
  const model::StateMachine& m = v.GetMachine();
  if (f == m.AgeIdx) {
    // The index alone is not enough: the age is derived only if the field found there is named
    // "Age". Otherwise the stored integer is read.
    const model::Field* fd = model::At(m.Fields, f);
    if (fd != nullptr && fd->Name == "Age") return v.DerivedAge();
  }
  return v.GetInt(f);
}

// Guards the typed getters: an index without a field, or a field of another type, is refused
// before anything is read from the row.
bool validField(store::ArchetypeView v, FieldIdx f, ValueTypeEnum want) {
  const model::StateMachine& m = v.GetMachine();
  const model::Field* fd = model::At(m.Fields, f);
  return fd != nullptr && fd->ValueType == want;
}

// Reads field f of v by the condition's value type and compares it with the operand.
void compareField(store::ArchetypeView v, FieldIdx f, const model::StepCondition& c, bool collect,
                  model::ConditionResult& r) {
  // The field must have exactly the condition's type, with no conversion: an integer condition on
  // a float field returns early. Passed then stays false, and Expected and Actual stay as they
  // were.
  switch (c.Type) {
    case ValueTypeEnum::kInt: {
      if (!validField(v, f, ValueTypeEnum::kInt)) return;
      const int64_t a = readInt(v, f);
      r.Passed = CompareInt(c.Op, a, c.IntValue);
      if (collect) {
        r.Expected = model::RunValue::Int(c.IntValue);
        r.Actual = model::RunValue::Int(a);
      }
      return;
    }
    case ValueTypeEnum::kFloat: {
      if (!validField(v, f, ValueTypeEnum::kFloat)) return;
      const double a = v.GetFloat(f);
      r.Passed = CompareFloat(c.Op, a, c.FloatValue);
      if (collect) {
        r.Expected = model::RunValue::Float(c.FloatValue);
        r.Actual = model::RunValue::Float(a);
      }
      return;
    }
    case ValueTypeEnum::kDimension: {
      if (!validField(v, f, ValueTypeEnum::kDimension)) return;
      const model::DimensionIdx a = v.GetDimension(f);
      r.Passed = CompareDimension(c.Op, a, c.DimValue);
      if (collect) {
        r.Expected = model::RunValue::Dimension(c.DimValue);
        r.Actual = model::RunValue::Dimension(a);
      }
      return;
    }
  }
}

void evaluatePayloadCondition(const model::StepCondition& c, const model::Message* msg,
                              bool collect, model::ConditionResult& r) {
  using model::RunValue;
  // The label and the expected value are set before the checks below, so a condition on a missing
  // payload still reports what it wanted. The float and dimension branches later replace Expected
  // with a value of their own type.
  if (collect) {
    r.Field = payloadFieldText(c.PayloadKey());
    r.Expected = RunValue::Int(c.IntValue);
  }
  // Without a message, without a slot, or with a payload too short for the slot, the condition
  // does not pass.
  const model::PayloadSlotIdx slot = c.PayloadIdx();
  if (msg == nullptr || slot.IsNone() ||
      slot.value() >= static_cast<int64_t>(msg->Payload.size())) {
    return;
  }
  const model::PayloadValue& p = msg->Payload[slot.pos()];
  const model::TaxonomyIdx expect = c.ExpectTaxonomy();
  // The taxonomies must match before any value is compared, so equal numbers of different
  // taxonomies do not pass.
  if (p.Taxonomy != expect) return;
  if (expect == model::PayloadKindDimension) {
    if (p.Kind != ValueTypeEnum::kDimension) return;
    r.Passed = CompareDimension(c.Op, p.D, c.DimValue);
    if (collect) {
      r.Expected = RunValue::Dimension(c.DimValue);
      r.Actual = RunValue::Dimension(p.D);
    }
    return;
  }
  if (expect == model::PayloadKindNumeric) {
    switch (p.Kind) {
      case ValueTypeEnum::kInt:
        // An integer payload is widened for a float condition, so a payload of 3 passes a test for
        // more than 2.5. Actual still reports the integer 3.
        if (c.Type == ValueTypeEnum::kFloat) {
          r.Passed = CompareFloat(c.Op, static_cast<double>(p.I), c.FloatValue);
          if (collect) {
            r.Expected = RunValue::Float(c.FloatValue);
            r.Actual = RunValue::Int(p.I);
          }
        } else {
          r.Passed = CompareInt(c.Op, p.I, c.IntValue);
          if (collect) r.Actual = RunValue::Int(p.I);
        }
        return;
      case ValueTypeEnum::kFloat:
        r.Passed = CompareFloat(c.Op, p.F, c.FloatValue);
        if (collect) {
          r.Expected = RunValue::Float(c.FloatValue);
          r.Actual = RunValue::Float(p.F);
        }
        return;
      case ValueTypeEnum::kDimension:
        return;
    }
    return;
  }
  // Payloads of the remaining taxonomies must carry an integer, which is compared as such.
  if (p.Kind != ValueTypeEnum::kInt) return;
  r.Passed = CompareInt(c.Op, p.I, c.IntValue);
  if (collect) r.Actual = RunValue::Int(p.I);
}

void evaluateIndirectCondition(store::ArchetypeView v, const model::StepCondition& c,
                               store::EntityStore* st, bool collect, model::ConditionResult& r) {
  const model::PathExpr* path = c.Path();
  if (st == nullptr || path == nullptr) return;
  // The view is turned back into a handle because references are followed from handle to handle.
  // The comparison then reads the field on the entity at the end of the path, not on v. An unset
  // or retired hop leaves the condition unpassed.
  const model::EntityHandle self = st->HandleOf(v);
  if (self.MachineIdx.IsNone()) return;
  auto [h, target, ok] = ResolvePathTarget(self, *path, *st);
  if (!ok || h.MachineIdx.IsNone() || target.IsZero()) return;
  compareField(target, path->FieldIdx, c, collect, r);
}

// One condition into r (Passed false unless it passes; values only when collect).
void evaluateCondition(model::ConditionResult& r, store::ArchetypeView v,
                       const model::StepCondition& c, const model::StateMachine* m,
                       const model::Message* msg, store::EntityStore* st, bool collect) {
  // A payload condition needs no entity and is tested even when m is null; path and field
  // conditions do not pass without one.
  switch (c.Source) {
    case model::CondSource::kPayload:
      evaluatePayloadCondition(c, msg, collect, r);
      return;
    case model::CondSource::kPath:
      if (m != nullptr) evaluateIndirectCondition(v, c, st, collect, r);
      return;
    case model::CondSource::kField:
      break;
  }
  if (m == nullptr) return;
  r.Field = fieldName(*m, c.Field());
  FieldIdx idx = c.Field();
  // Past values lie in a ring of HistK fields that starts at HistBase. With HistK 4, head 1 and
  // lag 3, the remainder is -2, and adding 4 gives slot 2. C++ keeps the sign of the dividend, so
  // without that correction the index would fall before the ring.
  if (c.Lag() > 0 && c.HistK() >= 1) {
    if (!validField(v, m->HistoryHeadIdx, ValueTypeEnum::kInt)) return;
    const int64_t head = v.GetInt(m->HistoryHeadIdx);
    int64_t slot = (head - c.Lag()) % c.HistK();
    if (slot < 0) slot += c.HistK();
    idx = c.HistBase() + slot;
  }
  // A bracket replaces the index chosen so far, including one found through the lag. r.Field keeps
  // the name of the condition's own field, whichever member is read.
  if (const model::BracketExpr* b = c.Bracket()) {
    idx = ResolveBracketIdx(v, *b, msg, st);
    if (idx.IsNone()) return;
  }
  compareField(v, idx, c, collect, r);
}

}  // namespace

// The returned span views scratch, so it holds only until scratch is resized, reused or destroyed.
// The vector grows and does not shrink here, so it can have more elements than there are
// conditions; read the span, not the vector.
std::span<model::ConditionResult> CheckConditionsInto(std::vector<model::ConditionResult>& scratch,
                                                      store::ArchetypeView v,
                                                      std::span<const model::StepCondition> conds,
                                                      const model::Message* msg,
                                                      store::EntityStore* st, bool collect) {
  if (scratch.size() < conds.size()) scratch.resize(conds.size());
  std::span<model::ConditionResult> out(scratch.data(), conds.size());
  const model::StateMachine* m = v.IsZero() ? nullptr : &v.GetMachine();
  for (size_t i = 0; i < conds.size(); i++) {
    model::ConditionResult& r = out[i];
    // The slot may hold a result from an earlier call. Without the reset, an old pass would
    // survive a condition that returns early.
    r = model::ConditionResult{};
    r.Operator = model::WordOf(conds[i].Op);  // CheckConditions gives an unknown word as written
    evaluateCondition(r, v, conds[i], m, msg, st, collect);
  }
  return out;
}

bool ConditionsPass(store::ArchetypeView v, std::span<const model::StepCondition> conds,
                    const model::Message* msg, store::EntityStore* st) {
  const model::StateMachine* m = v.IsZero() ? nullptr : &v.GetMachine();
  // No conditions means a pass. The loop does not stop at the first failure, so later conditions
  // are still evaluated and their bracket warnings still logged.
  bool all = true;
  for (const model::StepCondition& c : conds) {
    // A field condition without history lag or bracket: the field of its own value type,
    // read and compared as compareField does (an integer through the derived-age rule).
    if (c.Source == model::CondSource::kField && m != nullptr && c.Lag() <= 0 &&
        c.Bracket() == nullptr) {
      const FieldIdx f = c.Field();
      const model::Field* fd = model::At(m->Fields, f);
      bool pass = false;
      if (fd != nullptr && fd->ValueType == c.Type) {
        switch (c.Type) {
          case ValueTypeEnum::kInt:
            pass = CompareInt(c.Op, readInt(v, f), c.IntValue);
            break;
          case ValueTypeEnum::kFloat:
            pass = CompareFloat(c.Op, v.GetFloat(f), c.FloatValue);
            break;
          case ValueTypeEnum::kDimension:
            pass = CompareDimension(c.Op, v.GetDimension(f), c.DimValue);
            break;
        }
      }
      all = all && pass;
      continue;
    }
    model::ConditionResult r;
    evaluateCondition(r, v, c, m, msg, st, false);
    all = all && r.Passed;
  }
  return all;
}

std::vector<model::ConditionResult> CheckConditions(store::ArchetypeView v,
                                                    std::span<const model::Condition> conds) {
  // There is neither message nor store here, so payload and path conditions cannot pass, nor can
  // brackets that read a payload or a sender. The loop below matches results to conds by position
  // and thus relies on the converted list keeping its order and length.
  const std::vector<model::StepCondition> step = model::StepConditionsOf(conds);
  std::vector<model::ConditionResult> out;
  (void)CheckConditionsInto(out, v, step, nullptr, nullptr, true);
  for (size_t i = 0; i < out.size(); i++) out[i].Operator = conds[i].Operator;
  return out;
}

// Turns the key from one of three sources into a member of a field family. With base index 10 and
// family size 4, key 2 gives field 12, while key 4 or -1 logs a warning and gives kNoField.
// Callers must test for kNoField before reading.
FieldIdx ResolveBracketIdx(store::ArchetypeView v, const model::BracketExpr& b,
                           const model::Message* msg, store::EntityStore* st) {
  int64_t key = 0;
  const std::string_view src = b.Source;
  if (src == "self") {
    if (v.IsZero() || !validField(v, FieldIdx(b.SourceIdx), ValueTypeEnum::kInt)) {
      log::Warn("bracket expression: self field index not resolved", "index", b.SourceIdx);
      return model::kNoField;
    }
    key = v.GetInt(FieldIdx(b.SourceIdx));
  } else if (src.starts_with("payload.")) {
    if (msg == nullptr) {
      log::Warn("bracket expression: payload source but no message context");
      return model::kNoField;
    }
    const int64_t n = static_cast<int64_t>(msg->Payload.size());
    if (b.SourceIdx < 0 || b.SourceIdx >= n) {
      log::Warn("bracket expression: payload index out of range", "index", b.SourceIdx,
                "payload_len", n);
      return model::kNoField;
    }
    const model::PayloadValue& p = msg->Payload[static_cast<size_t>(b.SourceIdx)];
    switch (p.Kind) {
      case ValueTypeEnum::kInt:
        key = p.I;
        break;
      case ValueTypeEnum::kFloat:
        // Truncated toward zero through the one saturating conversion: NaN gives member 0,
        // values beyond the integer range the range's ends (out of bounds, as warned).
        key = runtime::SatTrunc(p.F);
        break;
      case ValueTypeEnum::kDimension:
        key = 0;
        break;
    }
  } else if (src.starts_with("sender.")) {
    if (msg == nullptr || msg->Sender.MachineIdx.IsNone() || st == nullptr) {
      log::Warn("bracket expression: sender source but no message or sender");
      return model::kNoField;
    }
    const store::ArchetypeView sv = st->Access(msg->Sender);
    // The sender's field is read as it stands now, not as it was when the message was sent. A
    // sender that has since been dropped gives no field, and no warning either.
    if (sv.IsZero() || sv.Dropped()) return model::kNoField;
    if (b.SourceIdx < 0 || !validField(sv, FieldIdx(b.SourceIdx), ValueTypeEnum::kInt)) {
      log::Warn("bracket expression: sender field index not resolved");
      return model::kNoField;
    }
    key = sv.GetInt(FieldIdx(b.SourceIdx));
  } else {
    log::Warn("bracket expression: unknown source", "source", src);
    return model::kNoField;
  }
  if (key >= 0 && key < b.FamilySize) return b.FamilyBaseIdx + key;
  log::Warn("bracket expression: index out of bounds", "index", key, "family_size", b.FamilySize);
  return model::kNoField;
}

// Follows the hops one by one from start and gives the last entity with its view. The flag is
// false, with an empty handle and view, as soon as a hop cannot be followed.
std::tuple<model::EntityHandle, store::ArchetypeView, bool> ResolvePathTarget(
    model::EntityHandle start, const model::PathExpr& path, store::EntityStore& st) {
  model::EntityHandle cur = start;
  for (const model::PathHop& hop : path.Hops) {
    auto [next, set] = st.GetReference(cur, hop.RefSlotIdx);
    // A hop into a retired segment is never read: it counts as unset.
    const bool gone = set && !next.MachineIdx.IsNone() && st.Access(next).Dropped();
    if (!set || next.MachineIdx.IsNone() || gone) {
      log::Debug("resolvePathTarget: unset reference mid-chain", "entity", HandleText{start},
                 "hop_slot", hop.RefSlotIdx.value(), "at_entity", HandleText{cur});
      return {model::EntityHandle{}, store::ArchetypeView{}, false};
    }
    cur = next;
  }
  // A path without hops ends at start itself, which the loop has not checked, so the final entity
  // is tested here as well.
  store::ArchetypeView v = st.Access(cur);
  if (v.IsZero() || v.Dropped()) return {model::EntityHandle{}, store::ArchetypeView{}, false};
  return {cur, v, true};
}

namespace {

Selection selectFromRow(std::span<double> w, int64_t bucket) {
  Selection s;
  s.Bucket = bucket;
  if (w.empty()) {
    s.Column = -1;
    return s;
  }
  s.Roll = random::Float64();
  int64_t chosen = -1;
  double sum = 0;
  for (size_t i = 0; i < w.size(); i++) {
    sum += w[i];
    if (sum > s.Roll) {
      chosen = static_cast<int64_t>(i);
      break;
    }
  }
  // Rounding can leave the running sum slightly below 1 and the roll above it. The last column
  // with a positive weight is then taken, so a masked column is not chosen by accident.
  if (chosen < 0) {
    chosen = 0;
    for (size_t i = w.size(); i-- > 0;) {
      if (w[i] > 0) {
        chosen = static_cast<int64_t>(i);
        break;
      }
    }
  }
  s.Column = chosen;
  s.Index = chosen - 1;
  // WorkingRow views the caller's buffer, masked and normalised, and is not a copy.
  s.WorkingRow = w;
  return s;
}

Selection selectProbabilisticWithStay(std::span<double> w, std::span<const uint8_t> mask,
                                      int64_t bucket) {
  // The mask is shifted by one because column 0, the stay, has no candidate and cannot be masked.
  // The row 0.5, 0.25, 0.25 with mask 0, 1 becomes 0.5, 0, 0.25, and dividing by 0.75 gives about
  // 0.67, 0, 0.33.
  for (size_t i = 0; i < mask.size(); i++) {
    if (mask[i] == 0 && i + 1 < w.size()) w[i + 1] = 0;
  }
  double sum = 0;
  for (double x : w) sum += x;
  if (sum != 0) {
    // Dividing by exactly 1 changes no value: an unmasked row skips the divisions.
    if (sum != 1) {
      for (double& x : w) x /= sum;
    }
  } else if (!w.empty()) {
    // With nothing left to choose, the stay gets the whole weight. A roll is still drawn
    // afterwards, so the random sequence advances as in the other cases.
    w[0] = 1;
  }
  return selectFromRow(w, bucket);
}

// Here column i belongs to candidate i directly, as the row has no stay column. If no weight is
// left, the selection comes back without a choice and no roll is drawn.
Selection selectStayless(std::span<double> w, std::span<const uint8_t> mask) {
  Selection s;
  s.Bucket = 0;
  if (mask.empty()) return s;
  for (size_t i = 0; i < mask.size(); i++) {
    if (mask[i] == 0 && i < w.size()) w[i] = 0;
  }
  // A column without a candidate behind it is never chosen either.
  for (size_t i = mask.size(); i < w.size(); i++) w[i] = 0;
  double sum = 0;
  for (double x : w) sum += x;
  // Written as a negation so that a NaN sum also ends here.
  if (!(sum > 0)) return s;
  if (sum != 1) {
    for (double& x : w) x /= sum;
  }
  const double roll = random::Float64();
  double run = 0;
  for (size_t i = 0; i < w.size(); i++) {
    run += w[i];
    if (run > roll) {
      s.Index = static_cast<int64_t>(i);
      return s;
    }
  }
  for (size_t i = w.size(); i-- > 0;) {
    if (w[i] > 0) {
      s.Index = static_cast<int64_t>(i);
      return s;
    }
  }
  return s;
}

// selectStayless read in place (see Select).
Selection selectStaylessInPlace(std::span<const double> row, std::span<const uint8_t> mask) {
  Selection s;
  s.Bucket = 0;
  if (mask.empty()) return s;
  const size_t n = row.size();
  // The row is const and is not copied, so masking and division happen on each read. The additions
  // run in the same order as in selectStayless, which keeps the sums, and with them the choice for
  // a given roll, identical.
  auto masked = [&](size_t i) { return i < mask.size() && mask[i] != 0 ? row[i] : 0.0; };
  double sum = 0;
  for (size_t i = 0; i < n; i++) sum += masked(i);
  if (!(sum > 0)) return s;
  const bool divide = sum != 1;
  auto weight = [&](size_t i) { return divide ? masked(i) / sum : masked(i); };
  const double roll = random::Float64();
  double run = 0;
  for (size_t i = 0; i < n; i++) {
    run += weight(i);
    if (run > roll) {
      s.Index = static_cast<int64_t>(i);
      return s;
    }
  }
  for (size_t i = n; i-- > 0;) {
    if (weight(i) > 0) {
      s.Index = static_cast<int64_t>(i);
      return s;
    }
  }
  return s;
}

}  // namespace

Selection SelectInto(std::vector<double>& scratch, model::SelectorKind kind,
                     std::span<const uint8_t> mask, int64_t bucket, std::span<const double> row) {
  if (scratch.size() < row.size()) scratch.resize(row.size());
  std::span<double> w(scratch.data(), row.size());
  // The copy lets the selectors mask and normalise without touching the caller's row. As with the
  // conditions, a selection's WorkingRow is valid only while scratch is left alone.
  for (size_t i = 0; i < row.size(); i++) w[i] = row[i];
  switch (kind) {
    // The first candidate with a nonzero mask byte wins; the weights are ignored and no random
    // number is drawn.
    case model::SelectorKind::kFirstValidWins: {
      Selection s;
      s.Bucket = bucket;
      for (size_t i = 0; i < mask.size(); i++) {
        if (mask[i] != 0) {
          s.Index = static_cast<int64_t>(i);
          break;
        }
      }
      return s;
    }
    case model::SelectorKind::kProbabilisticWithStay:
      return selectProbabilisticWithStay(w, mask, bucket);
    case model::SelectorKind::kStaylessProbabilistic:
      return selectStayless(w, mask);
    case model::SelectorKind::kUnset:
      break;
  }
  Selection s;
  s.Bucket = bucket;
  return s;
}

Selection Select(std::vector<double>& scratch, model::SelectorKind kind,
                 std::span<const uint8_t> mask, int64_t bucket, std::span<const double> row) {
  if (kind == model::SelectorKind::kStaylessProbabilistic) return selectStaylessInPlace(row, mask);
  if (kind != model::SelectorKind::kProbabilisticWithStay) {
    return SelectInto(scratch, kind, mask, bucket, row);
  }
  // selectProbabilisticWithStay over a copy on the stack: column i + 1 counts as 0 when
  // candidate i failed; the sum, the divisions and the running sum are the same operations in
  // the same order, so the roll picks the same column. Longer rows go through the scratch.
  constexpr size_t kSmallRow = 16;
  const size_t n = row.size();
  if (n > kSmallRow) return SelectInto(scratch, kind, mask, bucket, row);
  Selection s;
  s.Bucket = bucket;
  if (n == 0) {
    s.Column = -1;
    return s;
  }
  double w[kSmallRow];
  double sum = 0;
  for (size_t i = 0; i < n; i++) {
    // The test for i >= 1 keeps the stay column unmasked and stops i - 1 from wrapping around.
    // Columns past the end of the mask keep their weight.
    w[i] = i >= 1 && i - 1 < mask.size() && mask[i - 1] == 0 ? 0.0 : row[i];
    sum += w[i];
  }
  if (sum == 0) {
    w[0] = 1;
  } else if (sum != 1) {
    for (size_t i = 0; i < n; i++) w[i] /= sum;
  }
  s.Roll = random::Float64();
  // The value n marks that no column was reached, since valid columns end at n - 1.
  size_t chosen = n;
  double run = 0;
  for (size_t i = 0; i < n; i++) {
    run += w[i];
    if (run > s.Roll) {
      chosen = i;
      break;
    }
  }
  if (chosen == n) {
    chosen = 0;
    for (size_t i = n; i-- > 0;) {
      if (w[i] > 0) {
        chosen = i;
        break;
      }
    }
  }
  // WorkingRow is not set on this path: w lives on the stack and a view of it would dangle after
  // the return. A caller that needs the normalised row has to use SelectInto.
  s.Column = static_cast<int64_t>(chosen);
  s.Index = s.Column - 1;
  return s;
}

// Checks the entity, then the event's state, then its conditions, and returns the first error met.
// On success the pointer refers to the event inside the state's own list, so it must not outlive
// that list.
Result<const model::Event*> ValidateEvent(store::EntityStore& st, model::EntityHandle h,
                                          std::string_view name) {
  const store::ArchetypeView v = st.Access(h);
  if (v.IsZero()) {
    return Fail(Error::Typed(EventNotFoundError{std::string(name), "<unknown>"}));
  }
  const model::StateMachine& m = v.GetMachine();
  const model::State* cur = st.GetState(h);
  // Success here proves that cur is not null and has the event. The loop below therefore finds it,
  // and ev can be dereferenced without another test.
  if (Status s = ValidateEventState(m, cur, name); !s) return Fail(s.error());
  const model::Event* ev = nullptr;
  for (const model::Event& e : cur->Events) {
    if (e.Name == name) {
      ev = &e;
      break;
    }
  }
  std::vector<model::ConditionResult> results = CheckConditions(v, ev->Conditions);
  for (const model::ConditionResult& r : results) {
    if (!r.Passed) {
      // The error takes the whole list, passed results included. Moving it while the loop still
      // refers to it works only because the function returns at once.
      return Fail(Error::Typed(EventConditionsError{std::string(name), std::move(results)}));
    }
  }
  return ev;
}

}  // namespace fen::eval
