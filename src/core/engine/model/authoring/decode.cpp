/*
 * Turns parsed YAML nodes into typed values. ResolveScalar reads a node's tag and text into a
 * Scalar, and the typed readers of Decoder take from it what fits their target and write through
 * an out pointer. A mismatch is added to problems_ and the walk goes on, while Stop records an
 * error that ends it. A reader that returns false took no value, which is not always an error, so
 * callers look at ok() to see whether to go on. Outcome turns both kinds of failure into one
 * Status at the end.
 */
#include "core/engine/model/authoring/decode.h"

#include <cmath>
#include <limits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

namespace fen::authoring {

namespace decode_internal {

// Each thread has its own counter, so decodes on different threads do not add to each other's
// depth.
thread_local int DepthGuard::depth_ = 0;

bool ExcessiveAliasing(int64_t alias_count, int64_t decode_count) {
  // Both counts must pass their floor before the ratio matters. This also keeps decode_count above
  // zero for the division below.
  if (alias_count <= 100 || decode_count <= 1000) return false;
  // The share of alias-reached nodes allowed falls from 99% to 10% as documents grow, so
  // that a few aliases are always fine and an alias bomb is not.
  constexpr double kLow = 400000, kHigh = 4000000;
  double allowed;
  if (decode_count <= kLow) {
    allowed = 0.99;
  } else if (decode_count >= kHigh) {
    allowed = 0.10;
  } else {
    // Falls in a straight line between the two limits. At 2200000 decoded nodes, halfway, the
    // allowed share is 0.99 - 0.89 * 0.5 = 0.545, so 1300000 alias-reached nodes (about 0.59) are
    // too many.
    allowed = 0.99 - 0.89 * ((static_cast<double>(decode_count) - kLow) / (kHigh - kLow));
  }
  return static_cast<double>(alias_count) / static_cast<double>(decode_count) > allowed;
}

}  // namespace decode_internal

namespace {

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Serves nodes whose tag was written out in the document and whose text does not fit it. Without a
// written tag the same text is kept as a string.
Error CannotDecode(std::string_view resolved_tag, std::string_view text, std::string_view tag) {
  return Errorf("yaml: cannot decode %s `%s` as a %s", resolved_tag, text, tag);
}

// These words are not booleans to ResolveScalar, which knows just the true and false spellings.
// Decoder::Bool alone consults them, so under Any the word yes stays text. Other casings such as
// yEs do not count.
bool IsYesWord(std::string_view s) {
  return s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" || s == "on" || s == "On" ||
         s == "ON";
}

bool IsNoWord(std::string_view s) {
  return s == "n" || s == "N" || s == "no" || s == "No" || s == "NO" || s == "off" || s == "Off" ||
         s == "OFF";
}

// The key under which an "any" map entry is unique: the kind and the value.
std::string CanonicalKey(const Value& k) {
  // The leading letter keeps kinds apart: the integer 1 gives i1 and the text "1" gives s1, while
  // 1 and 0x1 both give i1. Lists and maps would share the empty key, so AnyEntries rejects them
  // before it calls this.
  switch (k.kind()) {
    case Value::Kind::kNull:
      return "n";
    case Value::Kind::kBool:
      return k.AsBool() ? "b1" : "b0";
    case Value::Kind::kInt:
      return "i" + FormatInt(k.AsInt());
    case Value::Kind::kUint:
      return "u" + FormatUint(k.AsUint());
    case Value::Kind::kFloat:
      return "f" + FormatFloat(k.AsFloat(), 'g', -1);
    case Value::Kind::kString:
      return "s" + k.AsString();
    default:
      return "";
  }
}

Value ScalarValue(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Kind::kNull:
      return Value();
    case Scalar::Kind::kBool:
      return Value::Bool(s.b);
    case Scalar::Kind::kInt:
      return Value::Int(s.i);
    case Scalar::Kind::kUint:
      return Value::Uint(s.u);
    case Scalar::Kind::kFloat:
      return Value::Float(s.f);
    case Scalar::Kind::kString:
      return Value::String(s.text);
  }
  return Value();
}

}  // namespace

Result<Scalar> ResolveScalar(const yaml::Node& n) {
  Scalar s;
  s.text = n.value;
  s.tag = n.tag;
  // A tag that was not written out is a guess from the look of the text, so a value that does not
  // fit it falls back to a string. A written tag that does not fit is an error.
  const bool explicit_tag = (n.style & yaml::kStyleTagged) != 0;
  if (n.tag == yaml::kNullTag) {
    s.kind = Scalar::Kind::kNull;
    return s;
  }
  if (n.tag == yaml::kBoolTag) {
    if (n.value == "true" || n.value == "True" || n.value == "TRUE") {
      s.kind = Scalar::Kind::kBool;
      s.b = true;
      return s;
    }
    if (n.value == "false" || n.value == "False" || n.value == "FALSE") {
      // b is not set here, so Scalar has to start with it false.
      s.kind = Scalar::Kind::kBool;
      return s;
    }
    if (explicit_tag) return Fail(CannotDecode(yaml::kStrTag, n.value, n.tag));
    s.tag = yaml::kStrTag;
    return s;
  }
  if (n.tag == yaml::kIntTag) {
    std::string plain = WithoutUnderscores(n.value);
    // Base 0 lets a prefix such as 0x choose the base. The signed type is tried first, so kUint
    // arises just for values above the int64 maximum, such as 9223372036854775808.
    if (Result<int64_t> i = ParseInt(plain, 0, 64)) {
      s.kind = Scalar::Kind::kInt;
      s.i = *i;
      return s;
    }
    if (Result<uint64_t> u = ParseUint(plain, 0, 64)) {
      s.kind = Scalar::Kind::kUint;
      s.u = *u;
      return s;
    }
    // Digits too large for both integer types may still be read as a float. The tag changes along
    // with the kind, so a later mismatch message names what the value became.
    if (yaml::IsYAMLStyleFloat(plain)) {
      if (Result<double> f = ParseFloat(plain, 64)) {
        if (explicit_tag) return Fail(CannotDecode(yaml::kFloatTag, n.value, n.tag));
        s.kind = Scalar::Kind::kFloat;
        s.f = *f;
        s.tag = yaml::kFloatTag;
        return s;
      }
    }
    if (explicit_tag) return Fail(CannotDecode(yaml::kStrTag, n.value, n.tag));
    s.tag = yaml::kStrTag;
    return s;
  }
  if (n.tag == yaml::kFloatTag) {
    if (std::optional<double> special = yaml::SpecialFloat(n.value)) {
      s.kind = Scalar::Kind::kFloat;
      s.f = *special;
      return s;
    }
    std::string plain = WithoutUnderscores(n.value);
    if (Result<double> f = ParseFloat(plain, 64)) {
      s.kind = Scalar::Kind::kFloat;
      s.f = *f;
      return s;
    }
    if (explicit_tag) return Fail(CannotDecode(yaml::kStrTag, n.value, n.tag));
    s.tag = yaml::kStrTag;  // out of range: the text stays text
    return s;
  }
  return s;  // !!str and every other tag: text
}

std::string yamlKindName(yaml::Kind kind) { return yaml::KindName(kind); }

// Callers must expect null, both for a null node and for an alias whose target is still an alias.
const yaml::Node* FollowAlias(const yaml::Node* n) {
  if (n == nullptr) return nullptr;
  const yaml::Node* target = n->Resolve();
  return target->kind == yaml::Kind::kAlias ? nullptr : target;  // a dangling alias
}

// Anything but a mapping passes, so the wrong form is left for the caller to report. Names must
// match in case, and the first unknown key ends the check. A merge key counts as known just when
// the table lists it.
Status checkKnownFields(const yaml::Node* node, std::string_view block, KeyTable keys) {
  if (node == nullptr || node->kind != yaml::Kind::kMapping) return Ok();
  for (size_t i = 0; i + 1 < node->content.size(); i += 2) {
    const yaml::Node* key = node->content[i];
    const yaml::Node* text = FollowAlias(key);
    std::string_view name = text != nullptr ? std::string_view(text->value) : key->value;
    bool known = false;
    for (std::string_view k : keys) {
      if (k == name) {
        known = true;
        break;
      }
    }
    // The name comes from the alias target if the key is an alias, but the line is that of the key
    // itself, where the reader will find it.
    if (!known) return Fail(Errorf("%s: unknown field %q (line %d)", block, name, key->line));
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Decoder.

void Decoder::Stop(Error err) {
  // The first error wins, so one raised while the walk unwinds cannot hide the cause.
  if (stopped_.IsNil()) stopped_ = std::move(err);
}

Status Decoder::Outcome() const {
  // An error that stopped the walk takes precedence and the gathered problems are dropped.
  // Otherwise they travel as a typed record, which lets a caller get at the list.
  if (!stopped_.IsNil()) return Fail(stopped_);
  if (!problems_.empty()) return Fail(Error::Typed(model::YAMLTypeError{problems_}));
  return Ok();
}

void Decoder::TypeMismatch(const yaml::Node& n, std::string_view tag, std::string_view type) {
  Problem(yaml::CannotUnmarshalText(n, tag, type));
}

bool Decoder::UniqueKeys(const yaml::Node& n) {
  const yaml::NodeList& c = n.content;
  const size_t pairs = c.size() / 2;
  if (pairs < 2) return true;
  const size_t before = problems_.size();
  auto same = [&](size_t a, size_t b) {
    // Keys are compared as written, without their tags: 1 and "1" are the same key here, while 1
    // and 0x1 differ and are brought together later in AnyEntries.
    return c[a]->kind == c[b]->kind && c[a]->value == c[b]->value;
  };
  auto report = [&](size_t first, size_t later) {
    Problem(Sprintf("line %d: mapping key %s already defined at line %d", c[later]->line,
                    Quote(c[later]->value), c[first]->line));
  };
  // Up to 16 pairs, comparing all of them takes at most 120 steps and needs no memory. A key
  // present three times gives three problems, one for each pair of places.
  if (pairs <= 16) {
    for (size_t i = 0; i < c.size(); i += 2) {
      for (size_t j = i + 2; j < c.size(); j += 2) {
        if (same(i, j)) report(i, j);
      }
    }
    return problems_.size() == before;
  }
  // Large mappings: group equal keys first, then report in the same order as above.
  std::vector<std::string> keys;
  keys.reserve(pairs);
  std::unordered_map<std::string_view, std::vector<size_t>> groups;
  groups.reserve(pairs);
  bool repeated = false;
  for (size_t i = 0; i < c.size(); i += 2) {
    std::string& key = keys.emplace_back();
    key.reserve(c[i]->value.size() + 1);
    // The kind goes in front of the text so that equal strings mean the same as in the comparison
    // above.
    key.push_back(static_cast<char>(c[i]->kind));
    key += c[i]->value;
  }
  // groups holds views into the strings of keys, so it is filled after keys is complete. Growing
  // keys from here on could move the strings and leave the views dangling.
  for (size_t p = 0; p < pairs; ++p) {
    std::vector<size_t>& g = groups[keys[p]];
    g.push_back(p * 2);
    if (g.size() > 1) repeated = true;
  }
  if (!repeated) return true;
  for (size_t p = 0; p < pairs; ++p) {
    const std::vector<size_t>& g = groups[keys[p]];
    if (g.size() < 2) continue;
    for (size_t j : g) {
      // Taking just the later places avoids reporting a pair twice and keeps the order of the
      // small case. A key at indexes 0, 6 and 10 gives 0/6, 0/10, then 6/10.
      if (j > p * 2) report(p * 2, j);
    }
  }
  return false;
}

bool Decoder::Unmarshaled(const Status& result) {
  if (result) return true;
  const Error& err = result.error();
  const errors_internal::Rep* rep = err.rep();
  // The cast below is valid because the recorded type is compared first. A gathered list from a
  // nested decoder joins this one and the walk goes on. Any other error stops it.
  if (rep != nullptr && rep->record_type != nullptr &&
      *rep->record_type == typeid(model::YAMLTypeError)) {
    const auto* te = static_cast<const model::YAMLTypeError*>(rep->record.get());
    problems_.insert(problems_.end(), te->Errors.begin(), te->Errors.end());
    return false;
  }
  Stop(err);
  return false;
}

bool Decoder::ScalarIntoCollection(const yaml::Node& n, const std::string& type) {
  Result<Scalar> s = ResolveScalar(n);
  if (!s) {
    Stop(s.error());
    return false;
  }
  // A null is no mismatch: the collection simply stays as it was. The result is false in every
  // case, since a scalar never fills a collection.
  if (s->kind != Scalar::Kind::kNull) TypeMismatch(n, s->tag, type);
  return false;
}

// Looks for repeated keys in the mappings that merge keys bring in, and in their own merges in
// turn. A repeat just clears good, so the remaining sources are still checked. A stopped walk ends
// the loop.
bool Decoder::CheckMerges(const yaml::Node& v) {
  bool good = true;
  for (size_t i = 0; i + 1 < v.content.size(); i += 2) {
    if (!yaml::IsMergeKey(*v.content[i])) continue;
    ForEachMergeSource(v.content[i + 1], [&](const yaml::Node* source) {
      return Visit(source, [&](const yaml::Node& m) -> bool {
        if (!UniqueKeys(m)) good = false;
        if (!CheckMerges(m)) good = false;
        return ok();
      });
    });
    if (!ok()) return false;
  }
  return good;
}

namespace {

// The scalar reader shared by the typed scalar targets: resolves n and hands the scalar to
// take, which returns good or false for a mismatch (reported here).
template <class F>
bool ReadScalar(Decoder& d, const yaml::Node& v, std::string_view type, F&& take) {
  switch (v.kind) {
    case yaml::Kind::kScalar: {
      Result<Scalar> s = ResolveScalar(v);
      if (!s) {
        d.Stop(s.error());
        return false;
      }
      if (s->kind == Scalar::Kind::kNull) return false;  // the target keeps its value
      if (take(*s)) return true;
      d.TypeMismatch(v, s->tag, type);
      return false;
    }
    case yaml::Kind::kMapping:
      // A mapping with repeated keys is reported for those alone, without the mismatch on top.
      if (!d.UniqueKeys(v)) return false;
      d.TypeMismatch(v, yaml::kMapTag, type);
      return false;
    default:
      d.TypeMismatch(v, yaml::kSeqTag, type);
      return false;
  }
}

}  // namespace

// Takes the text as written whatever its kind, so true or 1.50 arrive unchanged in a string field.
// Just null leaves the target alone.
bool Decoder::String(const yaml::Node* n, std::string* out) {
  return Visit(n, [&](const yaml::Node& v) {
    return ReadScalar(*this, v, "string", [&](const Scalar& s) {
      out->assign(s.text);
      return true;
    });
  });
}

bool Decoder::String(const yaml::Node* n, Text* out) {
  return Visit(n, [&](const yaml::Node& v) {
    return ReadScalar(*this, v, "string", [&](const Scalar& s) {
      out->assign(s.text);
      return true;
    });
  });
}

bool Decoder::Int64(const yaml::Node* n, int64_t* out) {
  return Visit(n, [&](const yaml::Node& v) {
    return ReadScalar(*this, v, "int64", [&](const Scalar& s) {
      // kUint falls to the default and is a mismatch, because ResolveScalar uses it just for
      // numbers that int64 cannot hold.
      switch (s.kind) {
        case Scalar::Kind::kInt:
          *out = s.i;
          return true;
        case Scalar::Kind::kFloat:
          // Truncated toward zero when it fits; NaN, infinities and values out of range are
          // a mismatch rather than an undefined conversion.
          if (std::isnan(s.f) || s.f < -9223372036854775808.0 || s.f >= 9223372036854775808.0) {
            return false;
          }
          *out = static_cast<int64_t>(s.f);
          return true;
        default:
          return false;
      }
    });
  });
}

// Integers are accepted for a float target. Beyond 2^53 the conversion may round them.
bool Decoder::Float64(const yaml::Node* n, double* out) {
  return Visit(n, [&](const yaml::Node& v) {
    return ReadScalar(*this, v, "float64", [&](const Scalar& s) {
      switch (s.kind) {
        case Scalar::Kind::kInt:
          *out = static_cast<double>(s.i);
          return true;
        case Scalar::Kind::kUint:
          *out = static_cast<double>(s.u);
          return true;
        case Scalar::Kind::kFloat:
          *out = s.f;
          return true;
        default:
          return false;
      }
    });
  });
}

bool Decoder::Bool(const yaml::Node* n, bool* out) {
  return Visit(n, [&](const yaml::Node& v) {
    return ReadScalar(*this, v, "bool", [&](const Scalar& s) {
      if (s.kind == Scalar::Kind::kBool) {
        *out = s.b;
        return true;
      }
      // ResolveScalar leaves yes, no, on and off as text, so they are picked up here. A node
      // tagged as a string that reads true is in neither word list and is a mismatch.
      if (s.kind == Scalar::Kind::kString) {
        if (IsYesWord(s.text)) {
          *out = true;
          return true;
        }
        if (IsNoWord(s.text)) {
          *out = false;
          return true;
        }
      }
      return false;
    });
  });
}

bool Decoder::Any(const yaml::Node* n, Value* out) {
  return Visit(n, [&](const yaml::Node& v) -> bool {
    switch (v.kind) {
      case yaml::Kind::kScalar: {
        Result<Scalar> s = ResolveScalar(v);
        if (!s) {
          Stop(s.error());
          return false;
        }
        *out = ScalarValue(*s);
        // Has to follow the assignment, which replaces the whole value. It keeps the spelling, so
        // 0x10 is still at hand beside the integer 16.
        out->SetScalarText(s->text);
        return true;
      }
      case yaml::Kind::kSequence: {
        Value::List items;
        items.reserve(v.content.size());
        for (const yaml::Node* item : v.content) {
          Value e;
          if (Any(item, &e)) items.push_back(std::move(e));
          if (!ok()) return false;
        }
        *out = Value::MakeList(std::move(items));
        return true;
      }
      default: {
        if (!UniqueKeys(v)) return false;
        // The map is built apart and moved at the end, so a failed walk leaves the target
        // untouched.
        Value map = Value::MakeMap();
        if (!AnyEntries(v, &map)) return false;
        *out = std::move(map);
        return true;
      }
    }
  });
}

bool Decoder::AnyEntries(const yaml::Node& v, Value* map) {
  // Entries are unique by key: an explicit repeat (1 and 0x1) replaces the value, keys that
  // merges bring in fill in only what is missing.
  std::unordered_set<std::string> taken;
  // Maps a canonical key to its position in entries. With {1: a, 0x1: b} the second key finds
  // position 0, so one entry remains, in the first place and under the first key, holding b.
  std::unordered_map<std::string, size_t> index;
  Value::Map entries;
  entries.reserve(v.content.size() / 2);  // exact unless merge keys bring in more
  const bool good =
      ForEachPair(v, [&](const yaml::Node* key, const yaml::Node* value, bool merged) -> bool {
        Value k;
        if (!Any(key, &k)) return ok();
        if (k.IsList() || k.IsMap()) {
          Stop(Errorf("yaml: invalid map key: %v", k));
          return false;
        }
        std::string canonical = CanonicalKey(k);
        // taken also holds keys from earlier merges, so the first source to bring a key wins. An
        // explicit key that comes later still replaces the value.
        if (merged && taken.contains(canonical)) return true;
        Value e;
        const bool read = Any(value, &e);
        if (!ok()) return false;
        // A null value keeps its key with a null entry. Another value that could not be read drops
        // the pair, and the walk goes on.
        if (!read && !value->IsNullScalar()) return true;
        taken.insert(canonical);
        auto [it, inserted] = index.emplace(std::move(canonical), entries.size());
        if (inserted) {
          entries.emplace_back(std::move(k), std::move(e));
        } else {
          entries[it->second].second = std::move(e);
        }
        return true;
      });
  *map = Value::MakeMap(std::move(entries));
  return good;
}

}  // namespace fen::authoring
