// The decoding toolkit under the authoring records: typed readers that turn a YAML node tree
// into records, with the rules and the texts of the strict decoder scenarios are written for.
//
// A Decoder holds one decode's state. Its readers return "good" (whether the target took a
// value) and never throw:
//
//   * Problems that concern one node are gathered and decoding goes on; each is one text
//     that begins with "line N: ":
//       "line %d: field %s not found in type %s"          (an undeclared key, strict mode)
//       "line %d: mapping key %#v already defined at line %d"
//       "line %d: cannot unmarshal %s%s into %s"           (a value of the wrong form)
//     Decoding the whole document fails with a model::YAMLTypeError holding them, whose text
//     is "yaml: unmarshal errors:\n  " and the entries joined by "\n  ".
//   * Anything else stops the decode at once (Stop): a record's own decoder (UnmarshalYAML)
//     that returns an error other than a YAMLTypeError, an explicitly tagged scalar its tag
//     cannot hold, an alias that contains itself, excessive aliasing or nesting. The
//     problems gathered so far are then dropped: the stopping error is the only one.
//
// Reading rules: a null leaves a scalar target as it was, empties a list or map, resets an
// optional and is never handed to a record's own decoder; aliases are followed (the target
// sees the anchored node); a document node stands for its root. Text targets take any
// scalar as written; int64 takes integers and floats in range (truncated toward zero);
// float64 takes integers and floats; bool takes booleans and the words y/yes/on, n/no/off in
// their usual casings; "any" keeps the resolved value. A mapping whose keys repeat (same
// kind, same text) is reported and not decoded. In a list, items that do not decode (a null
// for a record item included) are dropped.
//
// Records are decoded through a table of FieldDef entries: YAML key plus the reader of the
// field bound to it. Thread-safe: a Decoder is used by one thread; tables are constants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/model/authoring/text.h"
#include "core/engine/model/authoring/value.h"
#include "core/engine/model/distribution.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/yaml/yaml.h"

namespace fen::authoring {

class Decoder;

// ---------------------------------------------------------------------------------------------
// Scalars.

// A scalar as the decoder resolves it. The tag is the one the value resolved to: the node's
// own tag, except that an !!int text beyond the integer range reads as !!float and a number
// text beyond the float range stays text (!!str).
struct Scalar {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString };
  Kind kind = Kind::kString;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // kUint: above the int64 range
  double f = 0;
  std::string_view text;  // the node's text
  std::string_view tag;   // "!!null", "!!bool", "!!int", "!!float", "!!str" or an explicit tag
};

// Resolves a scalar node (the caller follows aliases first). Integers: underscores dropped,
// 0x / 0o / 0b prefixes, a leading 0 for octal, a sign; beyond 64 bits they read as floats.
// Fails, as the stopping error "yaml: cannot decode %s `%s` as a %s", for an explicitly
// tagged !!bool, !!int or !!float scalar whose text is not of that type.
Result<Scalar> ResolveScalar(const yaml::Node& n);

// The word for a node kind: "document", "sequence", "mapping", "scalar", "alias", or
// "kind-%d" with the number for any other value.
std::string yamlKindName(yaml::Kind kind);

// The node with aliases followed; nullptr stays nullptr, a dangling alias gives nullptr.
const yaml::Node* FollowAlias(const yaml::Node* n);

// ---------------------------------------------------------------------------------------------
// Known-key tables and the key check of the records with their own decoders.

using KeyTable = std::span<const std::string_view>;

// The key check shared by the records with their own decoders: when node is a mapping, the
// first key (in authored order) that is not in keys fails with
// "%s: unknown field %q (line %d)" (block word, key text, key line). Anything else passes;
// nested blocks are checked by their own decoders.
Status checkKnownFields(const yaml::Node* node, std::string_view block, KeyTable keys);

// ---------------------------------------------------------------------------------------------
// Go type names, as the wrong-form problems print them.

template <class T>
struct GoType;

template <class T>
concept HasGoTypeName = requires {
  T::kGoTypeName;
};

// A record whose null list items are kept as empty records (so that its converter can refuse
// them) instead of being dropped: it declares kKeepNullListItems true.
template <class T>
concept KeepsNullListItems = requires {
  requires T::kKeepNullListItems;
};

// The Go name of T's decoded type: T::kGoTypeName for a record, else GoType<T>::Name().
template <class T>
std::string GoTypeName() {
  if constexpr (HasGoTypeName<T>) {
    return std::string(T::kGoTypeName);
  } else {
    return GoType<T>::Name();
  }
}

template <>
struct GoType<std::string> {
  static std::string Name() { return "string"; }
};
template <>
struct GoType<Text> {
  static std::string Name() { return "string"; }
};
template <>
struct GoType<int64_t> {
  static std::string Name() { return "int64"; }
};
template <>
struct GoType<double> {
  static std::string Name() { return "float64"; }
};
template <>
struct GoType<bool> {
  static std::string Name() { return "bool"; }
};
template <>
struct GoType<Value> {
  static std::string Name() { return "interface {}"; }
};
template <>
struct GoType<model::CategoricalDistribution> {
  static std::string Name() { return "model.CategoricalDistribution"; }
};
template <>
struct GoType<model::ConditionalDistributions> {
  static std::string Name() { return "model.ConditionalDistributions"; }
};
template <>
struct GoType<model::ProbabilityDistribution> {
  static std::string Name() { return "model.ProbabilityDistribution"; }
};
template <class T>
struct GoType<std::vector<T>> {
  static std::string Name() { return "[]" + GoTypeName<T>(); }
};
template <class T, class C, class A>
struct GoType<std::map<std::string, T, C, A>> {
  static std::string Name() { return "map[string]" + GoTypeName<T>(); }
};
template <class T>
struct GoType<std::optional<T>> {  // an optional reads as its element: the pointer is followed
  static std::string Name() { return GoTypeName<T>(); }
};
template <class T>
struct GoType<Box<T>> {
  static std::string Name() { return GoTypeName<T>(); }
};
template <class T>
struct GoType<SparseMap<T>> {
  static std::string Name() { return "map[string]" + GoTypeName<T>(); }
};

// ---------------------------------------------------------------------------------------------
// Record tables.

// One key of a record: the YAML key and the reader of the field bound to it.
template <class R>
struct FieldDef {
  std::string_view key;
  bool (*decode)(Decoder& d, const yaml::Node* n, R* record);
};

// The reader of one member, for FieldDef tables: {"name", DecodeMember<&RawEvent::Name>}.
template <auto Member>
struct MemberReader;
template <class R, class T, T R::*Member>
struct MemberReader<Member> {
  static bool Read(Decoder& d, const yaml::Node* n, R* record);
};
template <auto Member>
inline constexpr auto DecodeMember = &MemberReader<Member>::Read;

// ---------------------------------------------------------------------------------------------
// The decoder.

class Decoder {
 public:
  // known_fields: undeclared keys of records are problems (strict mode); otherwise they are
  // ignored, as in the decodes that records with their own decoders make of their nodes.
  explicit Decoder(bool known_fields) : known_fields_(known_fields) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool known_fields() const { return known_fields_; }
  // The gathered problems, in document order of discovery.
  const std::vector<std::string>& problems() const { return problems_; }
  std::vector<std::string> TakeProblems() { return std::move(problems_); }
  // The stopping error, nil while decoding goes on.
  const Error& stopped() const { return stopped_; }
  bool ok() const { return stopped_.IsNil(); }
  // Stops decoding with err; the first stop wins.
  void Stop(Error err);
  // Records one problem.
  void Problem(std::string text) { problems_.push_back(std::move(text)); }

  // The decode's outcome as one value: the stopping error, else a model::YAMLTypeError of
  // the problems, else nothing.
  Status Outcome() const;

  // Follows a document node to its root and aliases to their anchored nodes (guarding
  // against cycles, excessive aliasing and nesting), then calls body(const yaml::Node&),
  // which returns good. A null n, or a document without a root, is not good.
  template <class F>
  bool Visit(const yaml::Node* n, F&& body);

  // Typed readers (see the file comment for their rules).
  bool String(const yaml::Node* n, std::string* out);
  bool String(const yaml::Node* n, Text* out);
  bool Int64(const yaml::Node* n, int64_t* out);
  bool Float64(const yaml::Node* n, double* out);
  bool Bool(const yaml::Node* n, bool* out);
  bool Any(const yaml::Node* n, Value* out);
  template <class T>
  bool List(const yaml::Node* n, std::vector<T>* out);
  // A map from text keys to T (any std::map keyed by std::string).
  template <class M>
  bool Map(const yaml::Node* n, M* out);
  // An optional target: std::optional or Box.
  template <class O>
  bool Optional(const yaml::Node* n, O* out);
  // A record decoded key by key through its table; type is the record's Go name.
  template <class R>
  bool Record(const yaml::Node* n, std::type_identity_t<std::span<const FieldDef<R>>> fields,
              R* out, std::string_view type = R::kGoTypeName);
  // A record with its own decoder: out->UnmarshalYAML(node) with the node resolved; a null
  // is not handed over (it empties out when null_resets, for list- and map-like records).
  template <class T>
  bool Custom(const yaml::Node* n, T* out, bool null_resets);

  // Records "line N: cannot unmarshal <tag>[ `value`] into <type>" for node n.
  void TypeMismatch(const yaml::Node& n, std::string_view tag, std::string_view type);
  // Reports every repeated key of mapping n; false when there was one.
  bool UniqueKeys(const yaml::Node& n);
  // Takes the result of a record's own decoder: a model::YAMLTypeError joins the problems,
  // any other error stops decoding. Returns good.
  bool Unmarshaled(const Status& result);

 private:
  // For a scalar meeting a collection target: resolves it (a stop when that fails) and
  // reports the mismatch unless it is a null. Always not good.
  bool ScalarIntoCollection(const yaml::Node& n, const std::string& type);
  // The entries of mapping v (keys already checked), merges included.
  template <class M>
  bool MapEntries(const yaml::Node& v, M* out);
  template <class R>
  bool RecordFields(const yaml::Node& v, std::span<const FieldDef<R>> fields, R* out,
                    std::string_view type);
  bool AnyEntries(const yaml::Node& v, Value* out);
  // Calls each(key, value, merged) for the pairs of mapping v as the readers take them: the
  // mapping's own pairs as written (repeats included, for the readers to report), then the
  // pairs its merge keys bring in (yaml::MergedPairs: each key the mapping and earlier
  // sources lack), those of a source reached through an alias read as aliased nodes. The
  // merge values are checked before any merged pair is read (CheckMerges); when a source
  // repeats a key, that is reported and nothing is merged. each returns false to stop, and
  // so does this; otherwise it returns ok().
  template <class F>
  bool ForEachPair(const yaml::Node& v, F&& each);
  // Checks every merge value under mapping v, nested merges too: each must name a mapping,
  // an alias of one, or a list of those (else decoding stops), and no source may repeat a
  // key (reported). True when the merges may be read.
  bool CheckMerges(const yaml::Node& v);
  // Calls each(node) for every mapping a merge value names (the mapping, an alias of one, or
  // a list of those), in order; anything else stops decoding.
  template <class F>
  bool ForEachMergeSource(const yaml::Node* merge, F&& each);

  bool known_fields_;
  std::vector<std::string> problems_;
  Error stopped_;
  int64_t decode_count_ = 0;
  int64_t alias_count_ = 0;
  int alias_depth_ = 0;
  std::vector<const yaml::Node*> alias_path_;  // aliases being followed, innermost last
};

// How deep Visit may nest (through collections and aliases together) before decoding stops
// with "yaml: exceeded max depth of %d".
inline constexpr int kMaxDecodeDepth = 2000;

// ---------------------------------------------------------------------------------------------
// Decode overloads: one per target type, found by argument-dependent lookup from the
// templates above and from the records' tables.

inline bool Decode(Decoder& d, const yaml::Node* n, std::string* out) { return d.String(n, out); }
inline bool Decode(Decoder& d, const yaml::Node* n, Text* out) { return d.String(n, out); }
inline bool Decode(Decoder& d, const yaml::Node* n, int64_t* out) { return d.Int64(n, out); }
inline bool Decode(Decoder& d, const yaml::Node* n, double* out) { return d.Float64(n, out); }
inline bool Decode(Decoder& d, const yaml::Node* n, bool* out) { return d.Bool(n, out); }
inline bool Decode(Decoder& d, const yaml::Node* n, Value* out) { return d.Any(n, out); }
inline bool Decode(Decoder& d, const yaml::Node* n, model::CategoricalDistribution* out) {
  return d.Custom(n, out, /*null_resets=*/true);
}
inline bool Decode(Decoder& d, const yaml::Node* n, model::ProbabilityDistribution* out) {
  return d.Custom(n, out, /*null_resets=*/true);
}
template <class T>
bool Decode(Decoder& d, const yaml::Node* n, std::vector<T>* out) {
  return d.List(n, out);
}
template <class T, class C, class A>
bool Decode(Decoder& d, const yaml::Node* n, std::map<std::string, T, C, A>* out) {
  return d.Map(n, out);
}
inline bool Decode(Decoder& d, const yaml::Node* n, model::ConditionalDistributions* out) {
  return d.Map(n, out);
}
template <class T>
bool Decode(Decoder& d, const yaml::Node* n, std::optional<T>* out) {
  return d.Optional(n, out);
}
template <class T>
bool Decode(Decoder& d, const yaml::Node* n, Box<T>* out) {
  return d.Optional(n, out);
}
template <class T>
bool Decode(Decoder& d, const yaml::Node* n, SparseMap<T>* out) {
  return d.Map(n, out);
}

// The decode a record's own decoder makes of its node: decodes n into *out in a fresh,
// non-strict Decoder and returns its outcome (a stopping error, a YAMLTypeError, or
// nothing).
template <class T>
Status DecodeNode(const yaml::Node& n, T* out) {
  Decoder d(/*known_fields=*/false);
  Decode(d, &n, out);
  return d.Outcome();
}

// The same with a record table, for records whose own decoder decodes their keys.
template <class R>
Status DecodeRecordNode(const yaml::Node& n,
                        std::type_identity_t<std::span<const FieldDef<R>>> fields, R* out,
                        std::string_view type = R::kGoTypeName) {
  Decoder d(/*known_fields=*/false);
  d.Record(&n, fields, out, type);
  return d.Outcome();
}

// ---------------------------------------------------------------------------------------------
// Implementation of the templates.

template <class R, class T, T R::*Member>
bool MemberReader<Member>::Read(Decoder& d, const yaml::Node* n, R* record) {
  return Decode(d, n, &(record->*Member));
}

namespace decode_internal {

// Keeps the nesting depth of Visit on this thread.
class DepthGuard {
 public:
  DepthGuard() { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  static int depth() { return depth_; }

 private:
  static thread_local int depth_;
};

// Whether the aliasing seen so far is excessive for the number of nodes decoded.
bool ExcessiveAliasing(int64_t alias_count, int64_t decode_count);

}  // namespace decode_internal

template <class F>
bool Decoder::Visit(const yaml::Node* n, F&& body) {
  if (!ok() || n == nullptr) return false;
  decode_internal::DepthGuard guard;
  if (decode_internal::DepthGuard::depth() > kMaxDecodeDepth) {
    Stop(Errorf("yaml: exceeded max depth of %d", kMaxDecodeDepth));
    return false;
  }
  ++decode_count_;
  if (alias_depth_ > 0) ++alias_count_;
  if (decode_internal::ExcessiveAliasing(alias_count_, decode_count_)) {
    Stop(NewError("yaml: document contains excessive aliasing"));
    return false;
  }
  switch (n->kind) {
    case yaml::Kind::kDocument:
      if (n->content.size() != 1) return false;
      Visit(n->content[0], body);
      return true;
    case yaml::Kind::kAlias: {
      for (const yaml::Node* open : alias_path_) {
        if (open == n) {
          Stop(Errorf("yaml: anchor '%s' value contains itself", n->value));
          return false;
        }
      }
      if (n->alias() == nullptr) {
        Stop(Errorf("yaml: unknown anchor '%s' referenced", n->value));
        return false;
      }
      alias_path_.push_back(n);
      ++alias_depth_;
      bool good = Visit(n->alias(), body);
      --alias_depth_;
      alias_path_.pop_back();
      return good;
    }
    case yaml::Kind::kScalar:
    case yaml::Kind::kSequence:
    case yaml::Kind::kMapping:
      return body(*n);
    default:
      Stop(Errorf("yaml: cannot decode node with unknown kind %d", static_cast<int>(n->kind)));
      return false;
  }
}

template <class T>
bool Decoder::List(const yaml::Node* n, std::vector<T>* out) {
  return Visit(n, [&](const yaml::Node& v) -> bool {
    switch (v.kind) {
      case yaml::Kind::kScalar:
        if (v.IsNullScalar()) {
          out->clear();
          return true;
        }
        return ScalarIntoCollection(v, GoTypeName<std::vector<T>>());
      case yaml::Kind::kMapping:
        if (!UniqueKeys(v)) return false;
        TypeMismatch(v, yaml::kMapTag, GoTypeName<std::vector<T>>());
        return false;
      default: {
        std::vector<T> items;
        items.reserve(v.content.size());
        for (const yaml::Node* item : v.content) {
          T e{};
          if constexpr (KeepsNullListItems<T>) {
            const yaml::Node* target = FollowAlias(item);
            if (target != nullptr && target->IsNullScalar()) {
              items.push_back(std::move(e));
              continue;
            }
          }
          if (Decode(*this, item, &e)) items.push_back(std::move(e));
          if (!ok()) return false;
        }
        *out = std::move(items);
        return true;
      }
    }
  });
}

template <class M>
bool Decoder::Map(const yaml::Node* n, M* out) {
  return Visit(n, [&](const yaml::Node& v) -> bool {
    switch (v.kind) {
      case yaml::Kind::kScalar:
        if (v.IsNullScalar()) {
          out->clear();
          return true;
        }
        return ScalarIntoCollection(v, GoTypeName<M>());
      case yaml::Kind::kSequence:
        TypeMismatch(v, yaml::kSeqTag, GoTypeName<M>());
        return false;
      default:
        break;
    }
    if (!UniqueKeys(v)) return false;
    return MapEntries(v, out);
  });
}

template <class M>
bool Decoder::MapEntries(const yaml::Node& v, M* out) {
  return ForEachPair(v, [&](const yaml::Node* key, const yaml::Node* value, bool) {
    std::string name;
    if (!String(key, &name)) return ok();
    typename M::mapped_type e{};
    bool good = Decode(*this, value, &e);
    if (!ok()) return false;
    if (good || value->IsNullScalar()) (*out)[std::move(name)] = std::move(e);
    return true;
  });
}

template <class O>
bool Decoder::Optional(const yaml::Node* n, O* out) {
  return Visit(n, [&](const yaml::Node& v) -> bool {
    if (v.IsNullScalar()) {
      out->reset();
      return true;
    }
    if (!out->has_value()) out->emplace();
    return Decode(*this, &v, &**out);
  });
}

template <class R>
bool Decoder::Record(const yaml::Node* n, std::type_identity_t<std::span<const FieldDef<R>>> fields,
                     R* out, std::string_view type) {
  return Visit(n, [&](const yaml::Node& v) -> bool {
    switch (v.kind) {
      case yaml::Kind::kScalar:
        return ScalarIntoCollection(v, std::string(type));
      case yaml::Kind::kSequence:
        TypeMismatch(v, yaml::kSeqTag, type);
        return false;
      default:
        break;
    }
    if (!UniqueKeys(v)) return false;
    return RecordFields(v, fields, out, type);
  });
}

template <class R>
bool Decoder::RecordFields(const yaml::Node& v, std::span<const FieldDef<R>> fields, R* out,
                           std::string_view type) {
  uint64_t done = 0;  // fields set by the mapping's own keys (no record has more than 64 keys)
  return ForEachPair(v, [&](const yaml::Node* key, const yaml::Node* value, bool merged) {
    std::string name;
    if (!String(key, &name)) return ok();
    size_t f = 0;
    while (f < fields.size() && fields[f].key != name) ++f;
    if (f < fields.size()) {
      // Merged keys are never one the mapping or an earlier source has already given.
      uint64_t bit = uint64_t{1} << (f % 64);
      if (!merged && (done & bit)) {
        Problem(Sprintf("line %d: field %s already set in type %s", key->line, name, type));
        return true;
      }
      done |= bit;
      fields[f].decode(*this, value, out);
    } else if (known_fields_) {
      Problem(Sprintf("line %d: field %s not found in type %s", key->line, name, type));
    }
    return ok();
  });
}

template <class F>
bool Decoder::ForEachPair(const yaml::Node& v, F&& each) {
  bool merges = false;
  for (size_t i = 0; i + 1 < v.content.size(); i += 2) {
    if (yaml::IsMergeKey(*v.content[i])) {
      merges = true;
      continue;
    }
    if (!each(v.content[i], v.content[i + 1], false)) return false;
  }
  if (!merges) return true;
  if (!CheckMerges(v)) return ok();
  for (const yaml::Pair& p : yaml::MergedPairs(v)) {
    if (!p.merged) continue;
    if (p.aliased) ++alias_depth_;
    const bool go = each(p.key, p.value, true);
    if (p.aliased) --alias_depth_;
    if (!go) return false;
  }
  return ok();
}

template <class F>
bool Decoder::ForEachMergeSource(const yaml::Node* merge, F&& each) {
  auto is_mapping = [](const yaml::Node* n) {
    const yaml::Node* target = FollowAlias(n);
    return target != nullptr && target->kind == yaml::Kind::kMapping;
  };
  auto want_map = [&] {
    Stop(NewError("yaml: map merge requires map or sequence of maps as the value"));
    return false;
  };
  switch (merge->kind) {
    case yaml::Kind::kMapping:
    case yaml::Kind::kAlias:
      if (!is_mapping(merge)) return want_map();
      each(merge);
      return ok();
    case yaml::Kind::kSequence:
      for (const yaml::Node* item : merge->content) {
        if (!is_mapping(item)) return want_map();
        each(item);
        if (!ok()) return false;
      }
      return true;
    default:
      return want_map();
  }
}

template <class T>
bool Decoder::Custom(const yaml::Node* n, T* out, bool null_resets) {
  return Visit(n, [&](const yaml::Node& v) -> bool {
    if (v.IsNullScalar()) {
      if (!null_resets) return false;
      *out = T{};
      return true;
    }
    return Unmarshaled(out->UnmarshalYAML(v));
  });
}

}  // namespace fen::authoring
