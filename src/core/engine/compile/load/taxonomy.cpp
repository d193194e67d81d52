/*
 * Turns authored taxonomies into model records, numbers and normalises them, orders parents before
 * dependents and checks that dependents cover their parent's values. lowerTaxonomy copies the
 * decoded fields along with their authored key orders; finalizeTaxonomy re-adds the records to the
 * config in declared order and builds Values and ValueIndex. validateTaxonomyCompleteness reads
 * those two and takes each dependency to exist, so it must run after finalizeTaxonomy and after
 * TaxonomyOrder has succeeded. The first fault ends each step, and in finalizeTaxonomy the config
 * has by then already been changed.
 */
#include "core/engine/compile/load/taxonomy.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/engine/compile/load/capture.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::load {

namespace {

// Drops the names, keeping the distribution's own iteration order, because CheckNonNegative works
// on plain numbers.
std::vector<double> probabilities(const model::CategoricalDistribution& d) {
  std::vector<double> out;
  out.reserve(d.size());
  for (const auto& entry : d) out.push_back(entry.second);
  return out;
}

// Recurses through lists and maps, keeping their order. Numbers are stored as text, so a large
// integer such as 9007199254740993, which a double cannot hold, keeps its last digit. Null returns
// the value as constructed.
json::Value jsonFromAuthored(const authoring::Value& v) {
  using K = authoring::Value::Kind;
  json::Value out;
  switch (v.kind()) {
    case K::kNull:
      break;
    case K::kBool:
      out.kind = json::Value::Kind::kBool;
      out.b = v.AsBool();
      break;
    case K::kInt:
      out.kind = json::Value::Kind::kNumber;
      out.text = Itoa(v.AsInt());
      break;
    case K::kUint:
      out.kind = json::Value::Kind::kNumber;
      out.text = Sprintf("%d", v.AsUint());
      break;
    case K::kFloat: {
      // JSON has no text for NaN or infinities; such a value stays a text.
      Result<std::string> text = json::FormatFloat(v.AsFloat());
      if (text) {
        out.kind = json::Value::Kind::kNumber;
        out.text = std::move(*text);
      } else {
        out.kind = json::Value::Kind::kString;
        out.text = Sprintf("%v", v.AsFloat());
      }
      break;
    }
    case K::kString:
      out.kind = json::Value::Kind::kString;
      out.text = v.AsString();
      break;
    case K::kList:
      out.kind = json::Value::Kind::kArray;
      out.items.reserve(v.items().size());
      for (const authoring::Value& item : v.items()) out.items.push_back(jsonFromAuthored(item));
      break;
    case K::kMap:
      out.kind = json::Value::Kind::kObject;
      out.members.reserve(v.entries().size());
      for (const auto& [key, value] : v.entries()) {
        // JSON member names are texts, so a key of another kind is printed: the integer key 1
        // becomes "1".
        std::string name = key.IsString() ? std::string(key.AsString()) : Sprintf("%v", authoring::ToFmt(key));
        out.members.emplace_back(std::move(name), jsonFromAuthored(value));
      }
      break;
  }
  return out;
}

// The keys of m in the authored order, then any keys the order lacks (a merged mapping's, or
// those of records made by other means than decoding) in byte order.
template <class M>
std::vector<std::string> keysInOrder(const std::vector<std::string>& order, const M& m) {
  // order is taken as it stands, without checking its names against m. With order b, a and a map
  // of a, b, c the result is b, a, c.
  std::vector<std::string> out = order;
  // The views point into order, not into out, whose strings may move when push_back makes it grow.
  std::unordered_set<std::string_view> seen(order.begin(), order.end());
  for (const auto& entry : m) {
    if (!seen.contains(entry.first)) out.push_back(entry.first);
  }
  return out;
}

}  // namespace

model::Scalar scalarFromAuthored(const authoring::Value& v) {
  using K = authoring::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return model::Scalar();
    case K::kBool:
      return model::Scalar(v.AsBool());
    case K::kInt:
      return model::Scalar(v.AsInt());
    case K::kFloat:
      return model::Scalar(v.AsFloat());
    case K::kString:
      return model::Scalar(v.AsString());
    // An unsigned value goes the same way as lists and maps: it leaves the switch and is wrapped
    // as a JSON value below.
    case K::kUint:
    case K::kList:
    case K::kMap:
      break;
  }
  return model::Scalar(std::make_shared<const json::Value>(jsonFromAuthored(v)));
}

// Copies without checking or normalising anything, and leaves Name unset; finalizeTaxonomy does
// that later.
TaxonomyMap lowerTaxonomy(const model::NameMap<authoring::TaxonomyDefinition>& raw) {
  TaxonomyMap out;
  for (const auto& [name, in] : raw) {
    model::TaxonomyDefinition t;
    t.Dependency = in.Dependency;
    t.Type = in.Type;
    t.Distribution = in.Distribution.Clone();
    // An inner distribution without entries stays as an empty (absent) one under its key.
    t.ConditionalDistributions = in.ConditionalDistributions.Clone();
    t.Weights = in.Weights;
    for (const auto& [parent, value] : in.Lookups) {
      t.Lookups.emplace(parent, scalarFromAuthored(value));
    }
    t.Options = in.Options;
    // The maps do not keep the authored order, so it travels beside them. ValueOrder later decides
    // the value indices, and the key orders decide which unknown key is reported first.
    t.ValueOrder = in.ValueOrder();
    t.CondKeyOrder = in.ConditionalKeyOrder();
    t.LookupKeyOrder = in.LookupKeyOrder();
    t.LookupTexts = in.LookupTexts();
    out.emplace(name, std::move(t));
  }
  return out;
}

// Both passes follow the declared order, so when several taxonomies are faulty the earliest
// declared one is reported.
Status finalizeTaxonomy(model::Config* cfg, std::span<const std::string> declared,
                        const log::Logger* logger) {
  const log::LoggerOrDefault log_to(logger);
  // The lowered records are numbered by adding them again in declared order, which keeps the
  // names, the name index and the by-index table in step.
  TaxonomyMap lowered = std::move(cfg->Taxonomy);
  // A moved-from map has unspecified contents, so it is emptied explicitly before records are
  // added again.
  cfg->Taxonomy.clear();
  const std::vector<std::string> names = declaredKeyOrder(declared, lowered);
  for (const std::string& name : names) {
    // Moves the record out without copying it. Each name must be a key of lowered and occur once,
    // since a missing name gives an empty node, which has no mapped value.
    auto node = lowered.extract(name);
    node.mapped().Name = name;
    cfg->AddTaxonomy(std::move(node.mapped()));
  }
  for (const std::string& name : names) {
    model::TaxonomyDefinition& t = cfg->Taxonomy.find(name)->second;
    if (!t.Distribution.empty()) {
      if (Status st = model::CheckNonNegative(probabilities(t.Distribution),
                                              Sprintf("taxonomy %q distribution", name));
          !st) {
        return st;
      }
      // Copied after the check but before Normalize, which works in place, so the numbers as
      // written remain available.
      t.AuthoredDistribution = t.Distribution.Clone();
      t.Distribution.Normalize(Sprintf("taxonomy.%s.distribution", name), *log_to);
    }
    // The whole map is copied before the loop starts normalising its inner distributions.
    t.AuthoredConditionalDistributions = t.ConditionalDistributions.Clone();
    for (auto& [parent, inner] : t.ConditionalDistributions) {
      if (Status st = model::CheckNonNegative(
              probabilities(inner),
              Sprintf("taxonomy %q conditional distribution %q", name, parent));
          !st) {
        return st;
      }
      inner.Normalize(Sprintf("taxonomy.%s.nested_distributions.%s", name, parent), *log_to);
    }
    t.Values.clear();
    t.ValueIndex.clear();
    // A value's index is its position in Values, so it is taken from the size before the push. The
    // first appearance counts: ValueOrder a, b with Options b, c gives a = 0, b = 1, c = 2.
    auto add = [&t](const std::string& value) {
      if (t.ValueIndex.contains(value)) return;
      t.ValueIndex.emplace(value, model::ValueIdx(static_cast<int64_t>(t.Values.size())));
      t.Values.push_back(value);
    };
    for (const std::string& v : t.ValueOrder) add(v);
    for (const std::string& v : t.Options) add(v);
  }
  return Ok();
}

Result<std::vector<std::string>> TaxonomyOrder(const TaxonomyMap& taxonomies) {
  // Runs before the ordering because a taxonomy with an absent parent would never be reached from
  // a root and would be reported as circular.
  for (const auto& [name, t] : taxonomies) {
    if (!t.Dependency.empty() && !taxonomies.contains(t.Dependency)) {
      return Fail(Errorf("taxonomy %q: dependency %q not found", name, t.Dependency));
    }
  }
  // Parents first, breadth first from the roots: each placed taxonomy brings in its
  // dependents in name order. Linear in the number of taxonomies, where repeated passes over
  // the unplaced ones would be quadratic on a long chain.
  std::vector<std::string> out;
  out.reserve(taxonomies.size());
  // The views refer to strings held by taxonomies, which does not change here, so they stay valid
  // while out grows.
  std::map<std::string_view, std::vector<std::string_view>> dependents;
  for (const auto& [name, t] : taxonomies) {  // byte order of the names
    if (t.Dependency.empty()) {
      out.push_back(name);
    } else {
      dependents[t.Dependency].push_back(name);
    }
  }
  // out is both result and queue, and it grows inside the loop, hence an index instead of
  // iterators. A taxonomy has one dependency and so is appended at most once. With b and c
  // depending on a, and d on b, the order is a, b, c, d.
  for (size_t next = 0; next < out.size(); ++next) {
    auto it = dependents.find(out[next]);
    if (it == dependents.end()) continue;
    for (std::string_view child : it->second) out.emplace_back(child);
  }
  if (out.size() < taxonomies.size()) {
    // What no root reaches: the taxonomies on a cycle and those that depend on them.
    std::unordered_set<std::string_view> placed(out.begin(), out.end());
    std::vector<std::string> remaining;
    for (const auto& [name, t] : taxonomies) {
      if (!placed.contains(name)) remaining.push_back(name);
    }
    return Fail(Errorf("circular taxonomy dependency involving: %v", remaining));
  }
  return out;
}

Status validateTaxonomyCompleteness(const TaxonomyMap& taxonomies) {
  for (const auto& [name, t] : taxonomies) {
    if (t.Distribution.empty() && t.ConditionalDistributions.empty() && t.Lookups.empty() &&
        t.Weights.empty() && t.Options.empty()) {
      return Fail(Errorf("taxonomy %q: no sampling strategy defined", name));
    }
    if (t.Dependency.empty()) continue;
    // Dereferenced without a test for end, relying on TaxonomyOrder having found every dependency.
    const model::TaxonomyDefinition& parent = taxonomies.find(t.Dependency)->second;
    const std::string& parentName = t.Dependency;
    if (!t.ConditionalDistributions.empty()) {
      for (const std::string& value : parent.Values) {
        // Only the key has to be present; an inner distribution without entries satisfies this
        // check.
        if (!t.ConditionalDistributions.contains(value)) {
          return Fail(
              Errorf("taxonomy %q: missing conditional distribution for parent value "
                     "%q (from %q)",
                     name, value, parentName));
        }
      }
      // Reached only when no parent value is missing: for parent values x, y and keys x, z the
      // error is the missing y, not the unknown z. Walking the authored order makes the first
      // unknown key as written the one reported.
      for (const std::string& key : keysInOrder(t.CondKeyOrder, t.ConditionalDistributions)) {
        if (!parent.ValueIndex.contains(key)) {
          return Fail(
              Errorf("taxonomy %q: conditional distribution key %q is not a value of "
                     "parent %q",
                     name, key, parentName));
        }
      }
    }
    // Checked in addition to the conditional distributions, not instead of them, by the same two
    // steps.
    if (!t.Lookups.empty()) {
      for (const std::string& value : parent.Values) {
        if (!t.Lookups.contains(value)) {
          return Fail(Errorf("taxonomy %q: missing lookup for parent value %q (from %q)", name,
                             value, parentName));
        }
      }
      for (const std::string& key : keysInOrder(t.LookupKeyOrder, t.Lookups)) {
        if (!parent.ValueIndex.contains(key)) {
          return Fail(Errorf("taxonomy %q: lookup key %q is not a value of parent %q", name, key,
                             parentName));
        }
      }
    }
  }
  return Ok();
}

}  // namespace fen::load
