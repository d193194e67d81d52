/*
 * Compiles authored guards into Condition records by trying the possible forms in a fixed order:
 * payload key, bracket member, path through references, then a direct field of the machine.
 * convertConditions walks a list and hands each entry to parseCondition, whose chosen form decides
 * which members of the record get filled. The direct form looks the name up once and uses the
 * result for the lag check, the taxonomy lookup and the typing of the literal. Errors travel back
 * as Result values, while a text literal on a numeric field only logs a warning.
 */
#include "core/engine/compile/load/conditions.h"

#include <algorithm>
#include <cmath>

#include "core/engine/compile/load/actions.h"
#include "core/engine/compile/load/payloads.h"
#include "core/engine/model/distribution.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::load {

using authoring::Value;

// The dot of the prefix is counted too, so two dots in all mean two segments after it:
// "self.owner" has one dot and fails, "self.owner.n" has two and passes.
bool isIndirectPath(std::string_view text) {
  if (!text.starts_with("self.")) return false;
  return std::count(text.begin(), text.end(), '.') >= 2;
}

void warnNonNumericComparison(std::string_view field, std::string_view op, const Value& value,
                              std::string_view /*payload_key*/, int64_t /*lag*/,
                              std::string_view field_type, std::string_view label,
                              const log::Logger* logger) {
  // Text alone is reported. On an int field a boolean also ends up as 0 in intValue, but without a
  // warning.
  if (!value.IsString()) return;
  log::LoggerOrDefault(logger)->Warn("condition compares a numeric field against a non-numeric literal; value coerces to 0",
            "context", label, "field", field, "operator", op, "field_type", field_type, "value",
            value.AsString());
}

namespace {

// An integer comparison value: an integer as it is, a float truncated toward zero, anything
// else 0. A float that is no finite number is refused rather than turned into some integer.
Result<int64_t> intValue(const Value& value, std::string_view field) {
  if (value.IsInt()) return value.AsInt();
  if (value.IsFloat()) {
    if (!std::isfinite(value.AsFloat())) {
      return Fail(Errorf("condition value %v on field %q is not a finite number", value, field));
    }
    // Truncation comes first so that both signs move toward zero: 2.7 gives 2 and -2.7 gives -2,
    // where rounding down would give -3.
    return model::SaturatingInt64(std::trunc(value.AsFloat()));
  }
  if (value.IsUint()) return model::SaturatingInt64(static_cast<double>(value.AsUint()));
  return int64_t{0};
}

Result<double> floatValue(const Value& value, std::string_view field) {
  // An integer or text literal skips this test and goes straight to Number(), so 3 becomes 3.0
  // while .inf and .nan are refused.
  if (value.IsFloat() && !std::isfinite(value.AsFloat())) {
    return Fail(Errorf("condition value %v on field %q is not a finite number", value, field));
  }
  return value.Number();
}

}  // namespace

Result<model::Condition> parseCondition(std::string_view field, std::string_view op,
                                        const Value& value, std::string_view payload_key,
                                        int64_t lag, const model::StateMachine& machine,
                                        model::DimensionRegistry& dims,
                                        const model::NameMap<model::TaxonomyDefinition>& taxonomies,
                                        bool handler, std::string_view label,
                                        const log::Logger* logger) {
  // Zero passes and means the present value, the same as leaving the lag out.
  if (lag < 0) return Fail(Errorf("lag %d on field %q must be positive", lag, field));
  const bool indirect = isIndirectPath(field);
  // Checked before any form is chosen, because the payload, bracket and path branches return
  // without reading lag; a lag on them would otherwise be dropped silently.
  if (lag > 0 && (!payload_key.empty() || field.find('[') != std::string_view::npos || indirect)) {
    return Fail(Errorf(
        "lag is only supported on a direct field of this machine, not on payload, bracket, or "
        "indirect-path conditions (field %q)",
        field));
  }

  model::Condition c;
  // The operator is stored before its word is checked. The payload and path forms return with it
  // unchecked here, whereas the other forms test it against the set for their value type.
  c.SetOperator(op);

  // A payload key wins over the field: the name is not looked up, so even an unknown field
  // converts, and the literal is ignored.
  if (!payload_key.empty()) {
    c.ValueFromPayload = std::string(payload_key);
    return c;
  }

  if (isBracketForm(field)) {
    Result<model::BracketExpr> br =
        parseBracketExpr(field, machine, handler, BracketSite::kCondition);
    if (!br) return Fail(br.error());
    // The member's value is an integer: a word outside the integer operators would let the
    // condition pass every check and then never hold.
    if (!model::intOperators.contains(op)) {
      return Fail(
          Errorf("unknown operator %q in bracket condition on field %q of machine %q (expected is, "
                 "is_not, atLeast or atMost)",
                 op, field, machine.Name));
    }
    Result<int64_t> iv = intValue(value, field);
    if (!iv) return Fail(iv.error());
    // Field names the first member of the family (stock[0] for stock[self.wh]), and the member
    // itself is picked through Bracket. The index must be copied before br is moved from below.
    c.Field = br->FamilyBaseIdx;
    c.ValueType = model::ValueTypeEnum::kInt;
    c.IntValue = *iv;
    c.Bracket = std::make_shared<const model::BracketExpr>(std::move(*br));
    return c;
  }

  // Neither the field nor the literal is examined for a path; the record leaves with just its
  // operator set and Field at none.
  if (indirect) return c;

  // A failed lookup leaves f null and is not reported yet, so that a lagged condition can give its
  // own message before the general one further down.
  const model::Field* f = nullptr;
  model::FieldIdx idx;
  if (auto it = machine.FieldIndex.find(field); it != machine.FieldIndex.end()) {
    idx = it->second;
    f = machine.FieldAt(idx);
  }

  if (lag > 0) {
    if (f == nullptr) {
      return Fail(Errorf("lag condition on field %q references an unknown field (machine %q)",
                         field, machine.Name));
    }
    auto h = std::find_if(machine.Histories.begin(), machine.Histories.end(),
                          [&](const model::HistorySpec& hs) { return hs.SrcIdx == idx; });
    if (h == machine.Histories.end()) {
      return Fail(
          Errorf("lag condition on field %q requires the field to declare history: K (machine %q)",
                 field, machine.Name));
    }
    // The depth itself is allowed: with history 3, lag 3 converts and lag 4 is refused.
    if (lag > h->K) {
      return Fail(
          Errorf("lag %d on field %q exceeds its declared history depth %d", lag, field, h->K));
    }
    c.Lag = lag;
    c.HistBase = h->BaseIdx;
    c.HistK = h->K;
  }

  // Handled ahead of the switch on ValueType, since the literal here is the name of a value and
  // must be looked up rather than converted as a number.
  if (f != nullptr && !f->TaxonomyName.empty()) {
    if (!model::intOperators.contains(op)) {
      return Fail(Errorf("unsupported operator %q for taxonomy field %q", op, field));
    }
    auto tax = taxonomies.find(f->TaxonomyName);
    if (tax == taxonomies.end()) {
      return Fail(Errorf("taxonomy %q not found for field %q", f->TaxonomyName, field));
    }
    // Values are matched as the author wrote them ("12.5", "01"), as the taxonomy keeps them.
    const std::string text = authoredText(value);
    auto vi = tax->second.ValueIndex.find(text);
    if (vi == tax->second.ValueIndex.end()) {
      return Fail(Errorf("taxonomy %q has no value %q", f->TaxonomyName, text));
    }
    c.Field = idx;
    c.ValueType = f->ValueType;
    // The stored integer is the value's index in the taxonomy, so atLeast and atMost compare by
    // that index. With bronze, "12.5" and "01" at 0, 1 and 2, the literal 01 gives 2, while a
    // literal 1 matches nothing.
    c.IntValue = vi->second.value();
    return c;
  }

  // Reached by an unknown name without lag, including a two-segment "self.owner", which is not a
  // path.
  if (f == nullptr) {
    return Fail(Errorf("unsupported value type in condition for: %s", field));
  }
  c.Field = idx;
  c.ValueType = f->ValueType;
  switch (f->ValueType) {
    case model::ValueTypeEnum::kInt: {
      if (!model::intOperators.contains(op)) {
        return Fail(Errorf("unsupported operator %q for int field %q", op, field));
      }
      warnNonNumericComparison(field, op, value, payload_key, lag, "int", label, logger);
      Result<int64_t> iv = intValue(value, field);
      if (!iv) return Fail(iv.error());
      c.IntValue = *iv;
      return c;
    }
    case model::ValueTypeEnum::kFloat: {
      if (!model::floatOperators.contains(op)) {
        return Fail(Errorf("unsupported operator %q for float field %q", op, field));
      }
      warnNonNumericComparison(field, op, value, payload_key, lag, "float", label, logger);
      Result<double> fv = floatValue(value, field);
      if (!fv) return Fail(fv.error());
      c.FloatValue = *fv;
      return c;
    }
    case model::ValueTypeEnum::kDimension: {
      if (!model::dimensionOperators.contains(op)) {
        return Fail(Errorf("dimension field %q supports only is/is_not, not %q", field, op));
      }
      // Any literal is accepted and compared as text: the number 7 is interned as "7".
      c.DimValue = dims.Intern(valueText(value));
      return c;
    }
  }
  return Fail(Errorf("unsupported value type in condition for: %s", field));
}

Result<std::vector<model::Condition>> convertConditions(
    const std::vector<authoring::RawCondition>& conds, const model::StateMachine& machine,
    model::DimensionRegistry& dims, const model::NameMap<model::TaxonomyDefinition>& taxonomies,
    bool handler, std::string_view label, const log::Logger* logger) {
  std::vector<model::Condition> out;
  out.reserve(conds.size());
  for (const authoring::RawCondition& rc : conds) {
    Result<model::Condition> c =
        parseCondition(rc.Field, rc.Operator, rc.Value, rc.ValueFromPayload, rc.Lag, machine, dims,
                       taxonomies, handler, label, logger);
    // The first failure ends the walk and no partial list is returned, though dimension texts
    // interned by earlier entries stay in dims.
    if (!c) return Fail(Errorf("condition on field %q: %w", rc.Field, c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace fen::load
