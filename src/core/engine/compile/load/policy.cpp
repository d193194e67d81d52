/*
 * Turns authored policy tables into probability matrices and attaches them to the states that use
 * them, in two steps. convertPolicyTables validates the rows, registers each table by name in the
 * Config and parks its matrices in an UnboundPolicyTables list. linkPolicyTables then resolves
 * each state's table and field, checks the matrices against the field's taxonomy and the state's
 * events, and moves them into the tables in taxonomy value order. It needs the list that the first
 * step filled, because entry i there belongs to table i in the Config. Both steps gather their
 * problems and return them as one error.
 */
#include "core/engine/compile/load/policy.h"

#include <algorithm>

#include <optional>
#include <utility>

#include "core/engine/compile/load/capture.h"
#include "core/engine/compile/load/states.h"
#include "platform/text/text.h"

namespace fen::load {

namespace {

// Puts each problem on its own indented line under a count. Two linking problems a and b give
// "policy table linking found 2 error(s):", then a, then b.
Error joined(std::string_view what, const std::vector<std::string>& problems) {
  return Errorf("%s found %d error(s):\n  %s", what, problems.size(),
                JoinStrings(problems, "\n  "));
}

// Declared names present in tables (each once), then the others in byte order.
std::vector<std::string> tableOrder(const authoring::NameMap<authoring::RawPolicyTable>& tables,
                                    const std::optional<std::vector<std::string>>& declared) {
  // With no declared order the list passed is empty, so all names count as "others" and come out
  // in byte order.
  return declared.has_value() ? declaredKeyOrder(*declared, tables)
                              : declaredKeyOrder({}, tables);
}

// The policy names of a raw table: as written, then any others (from a merged mapping) in
// byte order.
std::vector<std::string> policyNames(const authoring::RawPolicyTable& table) {
  return declaredKeyOrder(table.PolicyOrder(), table.Policies);
}

// One policy's matrix, or nothing with the problems that refuse it added to problems: every
// row is examined, each reporting its first problem (a negative entry, else a sum below 0.5).
std::optional<model::AgeMatrix> convertPolicy(std::string_view table, std::string_view policy,
                                              const authoring::RawProbabilityMatrix& raw,
                                              std::vector<std::string>* problems,
                                              const log::Logger& logger) {
  // A matrix without rows or with bad age keys is refused at once with a single problem, before
  // any row is examined.
  if (raw.Rows.empty()) {
    problems->push_back(Sprintf("policy_table %q, policy %q: no probability rows", table, policy));
    return std::nullopt;
  }
  if (Status ok =
          validateAgeKeys(raw.AgeKeys, Sprintf("policy_table %q, policy %q", table, policy));
      !ok) {
    problems->push_back(ok.error().Message());
    return std::nullopt;
  }
  model::AgeMatrix m;
  if (raw.AgeKeys.has_value()) m.AgeKeys = *raw.AgeKeys;
  m.Authored.reserve(raw.Rows.size());
  const std::string context = Sprintf("policy_table.%s.%s", table, policy);
  const std::string sum_context = Sprintf("policy_table %q, policy %q: row", table, policy);
  // A refused row does not stop the loop, so one run reports each bad row. The flag then discards
  // the whole matrix, because a matrix lacking a row would no longer line up with the authored
  // rows.
  bool refused = false;
  for (size_t j = 0; j < raw.Rows.size(); ++j) {
    if (Status ok = appendProbabilityRow(
            m, raw.Rows[j], j, Sprintf("policy_table %q, policy %q, row %d", table, policy, j),
            sum_context, context, logger);
        !ok) {
      problems->push_back(ok.error().Message());
      refused = true;
      continue;
    }
  }
  if (refused) return std::nullopt;
  return m;
}

// What linking learned about one bound table.
struct Binding {
  // Points into the Config's taxonomy map or at the shared empty taxonomy in linkPolicyTables, so
  // the map must not change while bindings are in use.
  const model::TaxonomyDefinition* taxonomy = nullptr;  // the taxonomy recorded first
  std::string machine, state;                           // where it was recorded
};

}  // namespace

// A table whose policies have problems is still registered, so a failed call leaves the Config and
// unbound holding what was added before the error was returned. If unbound is null, the matrices
// go into a local list and are dropped on return, while the tables stay registered by name.
Status convertPolicyTables(const authoring::NameMap<authoring::RawPolicyTable>& tables,
                           const std::optional<std::vector<std::string>>& declared,
                           model::Config* cfg, UnboundPolicyTables* unbound,
                           const log::Logger* logger) {
  const log::LoggerOrDefault log_to(logger);
  UnboundPolicyTables unused;
  if (unbound == nullptr) unbound = &unused;
  std::vector<std::string> problems;
  for (const std::string& name : tableOrder(tables, declared)) {
    const authoring::RawPolicyTable& raw = tables.find(name)->second;
    // Skipped before anything is appended, so an empty table gets neither an unbound entry nor a
    // table slot and the two lists stay in step.
    if (raw.Policies.empty()) {
      problems.push_back(Sprintf("policy_table %q: no policies defined", name));
      continue;
    }
    auto table = std::make_shared<model::PolicyTable>();
    table->Name = name;
    UnboundPolicies& policies = unbound->emplace_back();
    // Order keeps the names as the author wrote them, while ByName holds only policies that
    // converted. Linking needs both.
    policies.Order = raw.PolicyOrder();
    for (const std::string& policy : policyNames(raw)) {
      std::optional<model::AgeMatrix> m =
          convertPolicy(name, policy, raw.Policies.find(policy)->second, &problems, *log_to);
      // When there is no matrix, convertPolicy has already added a problem, so the call fails at
      // the end.
      if (m.has_value()) policies.ByName.emplace(policy, std::move(*m));
    }
    // The index is the list's size before the push below, so the first table gets 0. Pushing first
    // would make every index one too high.
    cfg->PolicyTableIndex.emplace(name, model::PolicyTableIdx(cfg->PolicyTables.size()));
    // The table holds only its name at this point. Linking fills in its policies once a taxonomy
    // fixes their order.
    cfg->PolicyTables.push_back(std::move(table));
  }
  if (!problems.empty()) return Fail(joined("policy table conversion", problems));
  return Ok();
}

// Nothing is moved into a table until every state has been checked without a problem. The state
// bindings, however, are written during the checks, so a failed call can leave some in place. The
// key grants write access to model objects that are otherwise const here.
Status linkPolicyTables(const authoring::NameMap<authoring::RawStateMachine>& machines,
                        model::Config* cfg, UnboundPolicyTables* unbound, model::WriteKey key) {
  UnboundPolicyTables none;
  if (unbound == nullptr) unbound = &none;
  // Only ever lengthens the list, so indexing it by table number is in range. A table with an
  // empty entry has no matrices, and the coverage check then reports each taxonomy value for any
  // state bound to it.
  unbound->resize(std::max(unbound->size(), cfg->PolicyTables.size()));
  std::vector<std::string> problems;
  // One slot per table, empty until a state binds that table.
  std::vector<std::optional<Binding>> bound(cfg->PolicyTables.size());

  // Entity types and states in compiled order, so that the problems read the same each time.
  std::vector<std::string> names;
  for (const auto& sm : cfg->StateMachines) names.push_back(sm->Name);
  // Machines that exist only in the raw config go last. They are kept in the list so that the
  // check below can report them.
  for (const auto& [name, raw] : machines) {
    if (!cfg->StateMachineIndex.contains(name)) names.push_back(name);
  }
  for (const std::string& mname : names) {
    auto rit = machines.find(mname);
    if (rit == machines.end()) continue;  // made by the loader, names no table
    const model::StateMachine* sm = cfg->GetStateMachine(mname);
    if (sm == nullptr) {
      // A mismatch between raw and compiled config is an internal error, so it returns at once and
      // the problems gathered so far are not reported.
      return Fail(Errorf("BUG: machine %q in raw config but not in final config", mname));
    }
    std::vector<std::string> states;
    for (const auto& st : sm->States) states.push_back(st->Name);
    // States are ordered in the same way: compiled ones first, then any found only in the raw
    // config.
    for (const auto& [sname, rs] : rit->second.States) {
      if (!sm->StateIndex.contains(sname)) states.push_back(sname);
    }
    for (const std::string& sname : states) {
      auto sit = rit->second.States.find(sname);
      if (sit == rit->second.States.end()) continue;
      const authoring::RawState& rs = sit->second;
      // A state that names neither a table nor a field does not use policies, even if it has
      // probabilities of its own.
      if (rs.PolicyTable.empty() && rs.PolicyField.empty()) continue;
      const model::State* st = sm->GetState(sname);
      if (st == nullptr) {
        return Fail(Errorf("BUG: state %q on machine %q in raw config but not in final config",
                           sname, mname));
      }
      const std::string where = Sprintf("machine %q, state %q", mname, sname);
      // From here to the binding, each check ends the state's turn, so a state reports only its
      // first problem in this chain. The order matters: the table and field found by earlier
      // checks are used by later ones.
      if (rs.PolicyTable.empty()) {
        problems.push_back(where + ": policy_field specified without policy_table");
        continue;
      }
      auto tit = cfg->PolicyTableIndex.find(rs.PolicyTable);
      if (tit == cfg->PolicyTableIndex.end()) {
        problems.push_back(Sprintf("%s: policy_table %q not found", where, rs.PolicyTable));
        continue;
      }
      if (rs.PolicyField.empty()) {
        problems.push_back(where + ": policy_table specified without policy_field");
        continue;
      }
      auto fit = sm->FieldIndex.find(rs.PolicyField);
      if (fit == sm->FieldIndex.end()) {
        problems.push_back(Sprintf("%s: policy_field %q not found", where, rs.PolicyField));
        continue;
      }
      const model::Field* field = sm->FieldAt(fit->second);
      // The policy is picked by the value of this field, so only a field with a fixed list of
      // taxonomy values will do.
      if (field == nullptr || field->Category != "taxonomy") {
        problems.push_back(
            Sprintf("%s: policy_field %q must be a taxonomy field", where, rs.PolicyField));
        continue;
      }
      if (!rs.Probabilities.Rows.empty()) {
        problems.push_back(where + ": cannot specify both probabilities and policy_table");
        continue;
      }

      // Bind.
      const model::PolicyTableIdx tidx = tit->second;
      auto binding = std::make_shared<model::PolicyBinding>();
      binding->TableIdx = tidx;
      binding->FieldIdx = fit->second;
      // Writes through the Config's own state entry, since st is a const view. The state's Index
      // gives its position in States.
      model::Mutable(sm->States[st->Index.pos()], key).Policy = std::move(binding);
      const model::PolicyTable& table = *cfg->PolicyTables[static_cast<size_t>(tidx.value())];
      const UnboundPolicies& policies = (*unbound)[static_cast<size_t>(tidx.value())];
      auto txit = cfg->Taxonomy.find(field->TaxonomyName);
      const model::TaxonomyDefinition* tax = txit == cfg->Taxonomy.end() ? nullptr : &txit->second;
      // Stands in when the field's taxonomy is not in the Config. It has no values, so each policy
      // in Order is reported as not belonging to it. It is static because a Binding keeps its
      // address after this iteration ends.
      static const model::TaxonomyDefinition kNoTaxonomy;
      const model::TaxonomyDefinition& t = tax != nullptr ? *tax : kNoTaxonomy;

      std::optional<Binding>& b = bound[static_cast<size_t>(tidx.value())];
      // The first state to bind a table fixes its taxonomy, and later states are compared with
      // that one. Different taxonomies may share a table if their value lists are equal: [bronze,
      // silver] and [silver, bronze] conflict, since index 0 would mean two different policies.
      if (!b.has_value()) {
        b = Binding{&t, mname, sname};
      } else if (b->taxonomy != &t && b->taxonomy->Values != t.Values) {
        // One layout serves one value order: a table read by value index through two
        // taxonomies that order their values differently would pick the wrong policy.
        problems.push_back(Sprintf(
            "%s: policy_table %q is bound through taxonomy %q, whose values are ordered "
            "differently from taxonomy %q that machine %q, state %q binds it through",
            where, table.Name, field->TaxonomyName, b->taxonomy->Name, b->machine, b->state));
      }

      // Coverage.
      for (const std::string& value : t.Values) {
        if (!policies.ByName.contains(value)) {
          problems.push_back(
              Sprintf("%s: policy_table %q has no policy for taxonomy value %q (from taxonomy %q)",
                      where, table.Name, value, field->TaxonomyName));
        }
      }
      for (const std::string& policy : policies.Order) {
        if (!t.ValueIndex.contains(policy)) {
          problems.push_back(Sprintf(
              "%s: policy_table %q has a policy for %q, which is not a value of taxonomy %q", where,
              table.Name, policy, field->TaxonomyName));
        }
      }
      // Width: stay plus one column per event.
      const int64_t events = static_cast<int64_t>(st->Events.size());
      for (const auto& [policy, m] : policies.ByName) {
        for (int64_t j = 0; j < m.Rows.size(); ++j) {
          const int64_t width = m.Rows.Width(j);
          if (width != events + 1) {
            problems.push_back(
                Sprintf("%s: policy_table %q, policy %q, row %d has %d columns, want %d (stay + %d "
                        "events)",
                        where, table.Name, policy, j, width, events + 1, events));
          }
        }
      }
    }
  }
  // Returning here leaves the matrices in unbound, as none has been moved yet.
  if (!problems.empty()) return Fail(joined("policy table linking", problems));

  for (size_t i = 0; i < bound.size(); ++i) {
    // A table that no state binds has no taxonomy to order it, so it stays without policies and
    // its unbound entry is left alone.
    if (!bound[i].has_value()) continue;
    model::PolicyTable& table = model::Mutable(cfg->PolicyTables[i], key);
    UnboundPolicies& policies = (*unbound)[i];
    // Following the taxonomy's order makes Policies[i] the matrix for value i, with its name at
    // PolicyNames[i]. For values [bronze, silver], a table written with silver first still gets
    // bronze at 0.
    for (const std::string& value : bound[i]->taxonomy->Values) {
      auto it = policies.ByName.find(value);
      if (it == policies.ByName.end()) continue;  // coverage made sure it is there
      table.Policies.push_back(std::move(it->second));
      table.PolicyNames.push_back(value);
    }
    // The matrices have been moved out, so the entry is reset rather than left with hollow
    // matrices under their old names.
    policies = UnboundPolicies();
  }
  return Ok();
}

}  // namespace fen::load
