// Instance filters, compiled once against the scenario: every scenario lookup (state names,
// taxonomy value, catalog row, interned dimension, turn of a time bound) happens here, so the
// per-entity tests are one column read and one comparison each.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "core/engine/model/lookup.h"
#include "core/engine/model/timing.h"
#include "core/experiment/experiment.h"
#include "platform/text/text.h"

namespace fen::experiment {

namespace {

// Applies one operator to a row's value v and the filter's bound b, with the column value always
// on the left: kGte means v >= b. Both ends are inclusive, so a row equal to the bound passes
// under all three operators.
template <class T>
bool compare(FilterOp op, T v, T b) {
  switch (op) {
    case FilterOp::kGte:
      return v >= b;
    case FilterOp::kLte:
      return v <= b;
    case FilterOp::kEq:
      return v == b;
  }
  return v == b;  // any other operator value acts as equality
}

// Guard for fields whose stored value is an index or an interned id, where greater or less has no
// useful meaning. Callers run it before resolving the value, so a bad operator is reported ahead
// of an unknown name.
Status requireEq(std::string_view field, FilterOp op, std::string_view kind) {
  if (op == FilterOp::kEq) return Ok();
  return Fail(Errorf("%w: field %q is a %s, which supports equality only (drop the .%s suffix)",
                     ErrInvalidFilter(), field, kind, String(op)));
}

Result<int64_t> parseInt(std::string_view field, std::string_view value) {
  // Base 10, optional sign, no separators.
  bool digits = !value.empty();
  // Scans the whole text first, so ParseInt is reached only with plain digits and at most one
  // leading sign. "-12" passes, while "1_000", " 5" and "1-2" are refused. The size check makes a
  // lone "+" or "-" fall through to the digit test and fail.
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if ((c == '+' || c == '-') && i == 0 && value.size() > 1) continue;
    if (c < '0' || c > '9') digits = false;
  }
  // Both ways to fail, a refused scan and an error from ParseInt, end in the same message below,
  // which names the field; the text given here never reaches the caller.
  auto n = digits ? ParseInt(value, 10, 64) : Result<int64_t>(Fail("not an integer"));
  if (!n) {
    return Fail(Errorf("%w: field %q value %q is not an integer", ErrInvalidFilter(), field, value));
  }
  return *n;
}

Result<double> parseFloat(std::string_view field, std::string_view value) {
  auto d = ParseFloat(value, 64);
  if (!d) {
    return Fail(Errorf("%w: field %q value %q is not a number", ErrInvalidFilter(), field, value));
  }
  return *d;
}

// Reads "YYYY-MM-DD", then optionally " hh:mm:ss" and a fraction; the whole text must be used.
bool parseCivil(std::string_view s, bool withTime, int* y, int* mo, int* d, int* h, int* mi,
                int* se, int64_t* ns) {
  // Reads exactly len digits at a fixed offset. The length check comes before any indexing, so a
  // short text gives false instead of an out-of-range read, and *out is written only on success.
  auto num = [&](size_t at, size_t len, int* out) {
    if (at + len > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  *h = *mi = *se = 0;
  *ns = 0;
  // The size test has to stand before s[4] and s[7] are read. The || chain stops at the first
  // failure, so later indexes are touched only once the text is known to hold ten characters.
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d)) {
    return false;
  }
  // The month range is tested before DaysIn is called with it. The day limit depends on the year
  // too, so 2023-02-29 is refused and 2024-02-29 accepted.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > timeutil::DaysIn(*mo, *y)) return false;
  // A date alone must be exactly ten characters, and the time parts stay at the zeros set above,
  // which means midnight.
  if (!withTime) return s.size() == 10;
  if (s.size() < 19 || s[10] != ' ' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, se)) {
    return false;
  }
  if (*h > 23 || *mi > 59 || *se > 59) return false;
  size_t i = 19;
  if (i < s.size()) {
    // A character after the seconds must be a dot with at least one digit behind it, so
    // "12:00:00." is refused.
    if (s[i] != '.' || i + 1 == s.size()) return false;
    // The first fraction digit counts 100,000,000 ns and each later one a tenth of that: ".25"
    // gives 200,000,000 + 50,000,000 = 250,000,000 ns. After nine digits scale is 0, so further
    // digits are still checked but add nothing.
    int64_t scale = 100000000;
    for (++i; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      *ns += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  return true;
}

}  // namespace

// Tests one entity, where sieve() tests a range of rows; the two must agree for each kind. The
// dimension case ignores op, because the filter builder accepts nothing but equality there.
bool fieldMatcher::operator()(const store::ArchetypeView& v) const {
  switch (kind) {
    case Kind::kInt:
      return compare(op, v.GetInt(field), i);
    case Kind::kFloat:
      return compare(op, v.GetFloat(field), d);
    case Kind::kDimension:
      return v.GetDimension(field) == dim;
    case Kind::kNever:
      return false;
  }
  return false;
}

namespace {

// keep[i] &= p[i] OP b over n values: one loop per operator, each a plain compare and store.
template <class T>
void keepWhere(FilterOp op, const T* p, int64_t n, T b, uint8_t* keep) {
  // Only this assignment depends on the type. The >= and <= loops below are still compiled for
  // each T, so a dimension index type needs those operators even though they never run for it.
  if constexpr (!std::is_arithmetic_v<T>) op = FilterOp::kEq;  // dimensions: equality only
  switch (op) {
    case FilterOp::kGte:
      for (int64_t i = 0; i < n; ++i) keep[i] &= static_cast<uint8_t>(p[i] >= b);
      return;
    case FilterOp::kLte:
      for (int64_t i = 0; i < n; ++i) keep[i] &= static_cast<uint8_t>(p[i] <= b);
      return;
    case FilterOp::kEq:
      break;
  }
  // Reached for kEq and for any other operator value, matching what compare() does, so row-wise
  // and range tests give the same answer.
  for (int64_t i = 0; i < n; ++i) keep[i] &= static_cast<uint8_t>(p[i] == b);
}

// Single-value counterpart of keepWhere. Here the constexpr branch keeps compare() from being
// instantiated for a non-arithmetic T, which needs only ==.
template <class T>
bool passes(FilterOp op, T v, T b) {
  if constexpr (std::is_arithmetic_v<T>) {
    return compare(op, v, b);
  } else {
    return v == b;
  }
}

// Applies the test to rows [r0, r1) run by run; a run without storage holds one value.
template <class T, class Read>
void sieveRuns(Read read, FilterOp op, T b, int64_t r0, int64_t r1, uint8_t* keep) {
  // Each run must end after r and no later than r1: an end equal to r would loop forever, and one
  // past r1 would write beyond keep. keep is indexed from r0 while run.p is indexed from the run's
  // start, so with r0 = 100 and a run starting at row 164 the results go to keep + 64.
  for (int64_t r = r0; r < r1;) {
    const auto run = read(r, r1);
    const int64_t n = run.end - r;
    if (run.p != nullptr) {
      keepWhere(op, run.p, n, b, keep + (r - r0));
    } else if (!passes(op, run.fill, b)) {
      std::memset(keep + (r - r0), 0, static_cast<size_t>(n));
    }
    r = run.end;
  }
}

}  // namespace

// Narrows keep and never sets a flag back to 1, so the caller must fill it with 0 or 1 beforehand.
// keep[0] stands for row r0. The column is looked up once per call and then shared by all runs.
void fieldMatcher::sieve(const store::Archetype& a, int64_t r0, int64_t r1, uint8_t* keep) const {
  switch (kind) {
    case Kind::kInt: {
      const model::SlotIdx col = a.columnOf(field);
      sieveRuns<int64_t>([&](int64_t r, int64_t end) { return a.intRun(col, r, end); }, op, i, r0,
                         r1, keep);
      return;
    }
    case Kind::kFloat: {
      const model::SlotIdx col = a.columnOf(field);
      sieveRuns<double>([&](int64_t r, int64_t end) { return a.floatRun(col, r, end); }, op, d,
                        r0, r1, keep);
      return;
    }
    case Kind::kDimension: {
      const model::SlotIdx col = a.columnOf(field);
      sieveRuns<model::DimensionIdx>(
          [&](int64_t r, int64_t end) { return a.dimensionRun(col, r, end); }, FilterOp::kEq, dim,
          r0, r1, keep);
      return;
    }
    case Kind::kNever:
      std::memset(keep, 0, static_cast<size_t>(r1 - r0));
      return;
  }
}

// Runs the whole filter over rows [r0, r1) and leaves 1 in keep for each row that meets the state
// list and all field tests. Whatever keep held before is overwritten.
void compiledFilters::sieve(const store::Archetype& a, int64_t r0, int64_t r1,
                            uint8_t* keep) const {
  std::memset(keep, 1, static_cast<size_t>(r1 - r0));
  if (hasStates) {
    // The state names are tested once per distinct state met in a row.
    int32_t last = -1;
    // Seeded with the answer for an empty name, because a row whose index is -1 equals the initial
    // last and skips the lookup. It thus gets the same result as an index for which StateAt
    // returns null.
    uint8_t lastOK = matchesState(std::string_view()) ? 1 : 0;
    for (int64_t r = r0; r < r1;) {
      const auto run = a.stateIdxRun(r, r1);
      for (int64_t k = r; k < run.end; ++k) {
        const int32_t idx = run.p != nullptr ? run.p[k - r] : run.fill;
        if (idx != last) {
          last = idx;
          const model::State* s = a.StateAt(idx);
          const std::string_view name = s != nullptr ? std::string_view(s->Name) : std::string_view();
          lastOK = matchesState(name) ? 1 : 0;
        }
        // Plain assignment, not &=, so the state pass has to come before the field matchers; run
        // after them, it would bring back rows they had cleared.
        keep[k - r0] = lastOK;
      }
      r = run.end;
    }
  }
  for (const fieldMatcher& m : fields) m.sieve(a, r0, r1, keep);
}

bool turnTest::operator()(int64_t turn) const { return compare(op, turn, bound); }

// hasStates, not an empty list, is what switches the state test off. The comparison is by name, so
// it works without knowing the state's index.
bool compiledFilters::matchesState(std::string_view state) const {
  if (!hasStates) return true;
  return std::find(states.begin(), states.end(), state) != states.end();
}

// All predicates must hold, and an empty list accepts everything. States are not looked at here,
// so a caller testing a single entity also needs matchesState().
bool compiledFilters::matchesFields(const store::ArchetypeView& v) const {
  for (const fieldMatcher& m : fields) {
    if (!m(v)) return false;
  }
  return true;
}

// Tries RFC3339 first, then date with time, then date alone. zone applies only to the last two,
// since an RFC3339 text carries its own offset. Each parseCivil call resets the time parts, so the
// failed first attempt leaves nothing behind for the date-only one.
Result<timeutil::Time> parseTimestampBound(std::string_view value, int32_t zone,
                                           std::string_view label) {
  if (auto t = timeutil::ParseRFC3339(value)) return *t;
  int y, mo, d, h, mi, se;
  int64_t ns;
  if (parseCivil(value, true, &y, &mo, &d, &h, &mi, &se, &ns) ||
      parseCivil(value, false, &y, &mo, &d, &h, &mi, &se, &ns)) {
    return timeutil::FromCivil(y, mo, d, h, mi, se, ns, zone);
  }
  return Fail(Errorf(
      "%w: %s value %q is not a timestamp (want RFC3339, \"YYYY-MM-DD hh:mm:ss\", or \"YYYY-MM-DD\")",
      ErrInvalidFilter(), label, value));
}

// Turns a timestamp filter into a comparison on turn numbers, so that rows need no date
// arithmetic. Texts without an offset are read in the zone of the scenario's start time.
Result<turnTest> timestampTurnComparator(const model::TimingConfig* timing, FilterOp op,
                                         std::string_view value, std::string_view label) {
  if (timing == nullptr) {
    return Fail(Errorf("%w: %s is a timestamp but the scenario has no timing block to interpret %q",
                       ErrInvalidFilter(), label, value));
  }
  auto t = parseTimestampBound(value, timing->StartTime.Offset(), label);
  if (!t) return Fail(t.error());
  auto [turn, exact] = model::TurnForTimestamp(*t, *timing);
  // A bound that falls between turns must not admit the turn before it under >=. If
  // TurnForTimestamp gives 7 and not exact, kGte gets bound 8, while kLte keeps 7. The max check
  // avoids signed overflow.
  if (op == FilterOp::kGte && !exact && turn < std::numeric_limits<int64_t>::max()) ++turn;
  return turnTest{op, turn};
}

namespace {

// Resolves one predicate to a column and a typed constant. The order of the checks matters:
// timestamp, taxonomy and catalog fields are recognised before the plain value type is looked at,
// and the first that applies decides how the text is read.
Result<fieldMatcher> buildFieldMatcher(const model::Config& cfg, const model::StateMachine& type,
                                       const FieldPredicate& p,
                                       const model::DimensionRegistry* reg) {
  auto it = type.FieldIndex.find(p.Field);
  if (it == type.FieldIndex.end()) {
    return Fail(Errorf("%w: machine %q has no field %q", ErrInvalidFilter(), type.Name, p.Field));
  }
  const model::Field& f = type.Fields[it->second.pos()];
  fieldMatcher m;
  m.field = it->second;
  m.op = p.Op;
  if (f.IsTimestamp) {
    auto t = timestampTurnComparator(cfg.Timing.get(), p.Op, p.Value, Sprintf("field %q", f.Name));
    if (!t) return Fail(t.error());
    // From here on the timestamp field is an ordinary integer column compared with a turn number.
    m.kind = fieldMatcher::Kind::kInt;
    m.op = t->op;
    m.i = t->bound;
    return m;
  }
  if (!f.TaxonomyName.empty()) {
    if (Status st = requireEq(f.Name, p.Op, "taxonomy"); !st) return Fail(st.error());
    auto tx = cfg.Taxonomy.find(f.TaxonomyName);
    if (tx == cfg.Taxonomy.end()) {
      return Fail(Errorf("%w: field %q references unknown taxonomy %q", ErrInvalidFilter(), f.Name,
                         f.TaxonomyName));
    }
    auto v = tx->second.ValueIndex.find(p.Value);
    if (v == tx->second.ValueIndex.end()) {
      return Fail(Errorf("%w: field %q has no taxonomy value %q", ErrInvalidFilter(), f.Name,
                         p.Value));
    }
    m.kind = fieldMatcher::Kind::kInt;
    m.op = FilterOp::kEq;
    // The column is compared with the taxonomy value's index, not its text, which is why only
    // equality was let through.
    m.i = v->second.value();
    return m;
  }
  if (!f.CatalogName.empty()) {
    // A catalog field with a numeric attribute is compared by that number, so it takes all
    // operators. Other catalog fields go on to be matched by row index, with equality only.
    if (!f.CatalogAttr.empty() && f.ValueType == model::ValueTypeEnum::kInt) {
      auto n = parseInt(f.Name, p.Value);
      if (!n) return Fail(n.error());
      m.kind = fieldMatcher::Kind::kInt;
      m.i = *n;
      return m;
    }
    if (!f.CatalogAttr.empty() && f.ValueType == model::ValueTypeEnum::kFloat) {
      auto d = parseFloat(f.Name, p.Value);
      if (!d) return Fail(d.error());
      m.kind = fieldMatcher::Kind::kFloat;
      m.d = *d;
      return m;
    }
    if (Status st = requireEq(f.Name, p.Op, "catalog label"); !st) return Fail(st.error());
    auto [row, ok] = model::ResolveCatalogIndex(cfg.Catalogs, p.Value, f);
    if (!ok) {
      return Fail(Errorf("%w: field %q has no catalog entry %q", ErrInvalidFilter(), f.Name,
                         p.Value));
    }
    m.kind = fieldMatcher::Kind::kInt;
    m.op = FilterOp::kEq;
    m.i = row.value();
    return m;
  }
  switch (f.ValueType) {
    case model::ValueTypeEnum::kInt: {
      auto n = parseInt(f.Name, p.Value);
      if (!n) return Fail(n.error());
      m.kind = fieldMatcher::Kind::kInt;
      m.i = *n;
      return m;
    }
    case model::ValueTypeEnum::kFloat: {
      auto d = parseFloat(f.Name, p.Value);
      if (!d) return Fail(d.error());
      m.kind = fieldMatcher::Kind::kFloat;
      m.d = *d;
      return m;
    }
    case model::ValueTypeEnum::kDimension: {
      if (Status st = requireEq(f.Name, p.Op, "dimension"); !st) return Fail(st.error());
      // Stays kNever when there is no registry or the lookup finds nothing. This is a valid filter
      // with an empty result, unlike an unknown taxonomy value or catalog entry, which is an
      // error.
      m.kind = fieldMatcher::Kind::kNever;  // a text never interned matches nothing
      if (reg != nullptr) {
        if (auto idx = reg->Lookup(p.Value)) {
          m.kind = fieldMatcher::Kind::kDimension;
          m.dim = *idx;
        }
      }
      return m;
    }
  }
  return Fail(Errorf("%w: field %q is not filterable", ErrInvalidFilter(), f.Name));
}

}  // namespace

// Entry point: the result is bound to the machine type named here, because its field slots come
// from that type's index. The first bad state or predicate ends compilation with an error, so a
// partly built filter is never returned.
Result<compiledFilters> compileFilters(const model::Config& cfg, std::string_view typeName,
                                       const InstanceFilters& f,
                                       const model::DimensionRegistry* reg) {
  auto it = cfg.StateMachineIndex.find(typeName);
  if (it == cfg.StateMachineIndex.end()) {
    return Fail(Errorf("%w: unknown machine type %q", ErrInvalidFilter(), typeName));
  }
  const model::StateMachine& type = *cfg.StateMachines[it->second.pos()];
  compiledFilters out;
  // An empty state list means no restriction on state, so hasStates stays unset. Otherwise each
  // name must exist in the machine, which turns a misspelled state into an error instead of a
  // filter that silently matches nothing.
  if (!f.States.empty()) {
    for (const std::string& s : f.States) {
      if (type.StateIndex.find(s) == type.StateIndex.end()) {
        return Fail(Errorf("%w: machine %q has no state %q", ErrInvalidFilter(), type.Name, s));
      }
    }
    out.hasStates = true;
    out.states = f.States;
  }
  out.fields.reserve(f.Predicates.size());
  for (const FieldPredicate& p : f.Predicates) {
    auto m = buildFieldMatcher(cfg, type, p, reg);
    if (!m) return Fail(m.error());
    out.fields.push_back(*m);
  }
  return out;
}

}  // namespace fen::experiment
