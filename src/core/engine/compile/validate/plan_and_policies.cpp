// Passes 6 and 7: what the loader derived rather than what the author wrote. The schedule
// plan's entity-type indices and stepped flags; the policy tables, the states bound to them,
// and literal writes that would drive a bound field (and so the policy index) out of its
// taxonomy.
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/engine/compile/validate/checks.h"

namespace fen::validate {

namespace rules = issue::rules;
using issue::ForPath;
using provenance::ConfigPath;

issue::IssueList validatePlan(const model::Config& cfg) {
  issue::IssueList out;
  const ConfigPath none;
  const int64_t n = length(cfg.StateMachines);
  const model::ExecutionPlan& plan = cfg.Plan;
  for (size_t i = 0; i < plan.Partitions.size(); ++i) {
    for (size_t j = 0; j < plan.Partitions[i].size(); ++j) {
      const int64_t entry = plan.Partitions[i][j].value();
      if (validIndex(entry, n)) continue;
      out.push_back(
          ForPath(rules::S10a, none, static_cast<int64_t>(i), static_cast<int64_t>(j), entry, n));
    }
  }
  for (size_t j = 0; j < plan.Independent.size(); ++j) {
    const int64_t entry = plan.Independent[j].value();
    if (validIndex(entry, n)) continue;
    out.push_back(ForPath(rules::S10b, none, static_cast<int64_t>(j), entry, n));
  }
  if (length(cfg.Stepped) != n) {
    out.push_back(ForPath(rules::S10c, none, length(cfg.Stepped), n));
    return out;
  }
  for (size_t j = 0; j < cfg.StateMachines.size(); ++j) {
    const auto& sm = cfg.StateMachines[j];
    if (sm == nullptr) continue;
    const bool stepped = cfg.Stepped[j];
    if (stepped != sm->Passive) continue;  // stepped must be the opposite of passive
    out.push_back(ForPath(rules::S10d, provenance::MachinePath(sm->Name), static_cast<int64_t>(j),
                          stepped, sm->Name, sm->Passive));
  }
  return out;
}

issue::IssueList validatePolicyTables(const model::Config& cfg) {
  issue::IssueList out;
  const ConfigPath none;
  const int64_t tables = length(cfg.PolicyTables);
  for (size_t i = 0; i < cfg.PolicyTables.size(); ++i) {
    const auto& t = cfg.PolicyTables[i];
    const std::string name = t != nullptr ? t->Name : std::string();
    const std::string label = Sprintf("policy_table %q (index %d)", name, static_cast<int64_t>(i));
    const int64_t policies = t != nullptr ? length(t->Policies) : 0;
    const int64_t names = t != nullptr ? length(t->PolicyNames) : 0;
    // The loader builds the list only when a state binds the table, one policy per value of
    // the bound taxonomy, and a taxonomy always has a value: a built list is never empty, so
    // an empty list is one that was never built.
    if (policies == 0) out.push_back(ForPath(rules::H1a, none, label));
    if (policies != names) out.push_back(ForPath(rules::H1b, none, label, policies, names));
  }
  if (length(cfg.PolicyTableIndex) != tables) {
    out.push_back(ForPath(rules::H1c, none, length(cfg.PolicyTableIndex), tables));
  }
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    const ConfigPath mp = provenance::MachinePath(sm->Name);
    for (const auto& st : sm->States) {
      if (st == nullptr || st->Policy == nullptr) continue;
      const model::PolicyBinding& b = *st->Policy;
      const ConfigPath sp = mp.State(st->Name);
      const std::string label = Sprintf("machine %q state %q policy binding", sm->Name, st->Name);
      const int64_t table = b.TableIdx.value();
      const int64_t field = b.FieldIdx.value();
      const bool tableOk = validIndex(table, tables);
      const bool fieldOk = validIndex(field, length(sm->Fields));
      if (!tableOk) out.push_back(ForPath(rules::H1d, sp, label, "TableIdx", table, tables));
      if (!fieldOk) {
        out.push_back(ForPath(rules::H1d, sp, label, "FieldIdx", field, length(sm->Fields)));
      }
      if (!tableOk || !fieldOk) continue;
      const auto& bound = cfg.PolicyTables[static_cast<size_t>(table)];
      const model::Field& f = sm->Fields[static_cast<size_t>(field)];
      const auto tax = cfg.Taxonomy.find(f.TaxonomyName);
      if (bound == nullptr || tax == cfg.Taxonomy.end()) continue;
      const int64_t policies = length(bound->Policies);
      const int64_t values = length(tax->second.Values);
      if (policies < values) {
        out.push_back(ForPath(rules::H1e, sp, label, policies, f.TaxonomyName, values));
      }
    }
  }
  issue::IssueList writes = validatePolicyBoundWrites(cfg);
  out.insert(out.end(), std::make_move_iterator(writes.begin()),
             std::make_move_iterator(writes.end()));
  return out;
}

namespace {

// The integer an action's literal value stands for: an integer, or a float that is a whole
// number within the signed 64-bit range. Nothing for any other value.
std::optional<int64_t> integerLiteral(const model::Scalar& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  if (const double* d = std::get_if<double>(&v)) {
    // -2^63 is exact as a double; 2^63 is the first value beyond the range.
    constexpr double kLow = -9223372036854775808.0;
    constexpr double kHigh = 9223372036854775808.0;
    if (!std::isfinite(*d) || std::trunc(*d) != *d || *d < kLow || *d >= kHigh) {
      return std::nullopt;
    }
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace

void appendPolicyWriteError(issue::IssueList* out, const ConfigPath& machine,
                            const model::Action& a, model::FieldIdx bound, int64_t valueCount,
                            std::string_view fieldName, std::string_view taxonomyName,
                            std::string_view machineName) {
  if (a.Kind != model::ActionKind::kUpdate) return;  // update_within_state included
  if (a.Operator != "set") return;
  if (a.Bracket != nullptr || a.Path != nullptr || a.ApplyAll) return;
  if (a.Field != bound) return;
  if (!a.PayloadIdx.IsNone() || a.ValueFromSender.value() >= 0) return;
  const std::optional<int64_t> d = integerLiteral(a.Value);
  if (!d.has_value() || validIndex(*d, valueCount)) return;
  out->push_back(ForPath(rules::H3, machine, machineName, *d, fieldName, valueCount, taxonomyName));
}

issue::IssueList validatePolicyBoundWrites(const model::Config& cfg) {
  issue::IssueList out;
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    // Each bound field once; in index order, so that the findings come out the same each time.
    std::set<int64_t> boundFields;
    for (const auto& st : sm->States) {
      if (st != nullptr && st->Policy != nullptr) boundFields.insert(st->Policy->FieldIdx.value());
    }
    if (boundFields.empty()) continue;
    const ConfigPath mp = provenance::MachinePath(sm->Name);
    const std::vector<const model::Action*> actions = collectMachineActions(*sm);
    for (const int64_t b : boundFields) {
      const model::Field* f = sm->FieldAt(model::FieldIdx{b});
      if (f == nullptr) continue;
      const auto tax = cfg.Taxonomy.find(f->TaxonomyName);
      if (tax == cfg.Taxonomy.end()) continue;
      const int64_t values = length(tax->second.Values);
      for (const model::Action* a : actions) {
        appendPolicyWriteError(&out, mp, *a, model::FieldIdx{b}, values, f->Name, tax->second.Name,
                               sm->Name);
      }
    }
  }
  return out;
}

}  // namespace fen::validate
