#include "core/engine/model/authoring/value.h"

namespace fen::authoring {

Value::Value(const Value& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::kBool:
      b_ = other.b_;
      break;
    case Kind::kInt:
      i_ = other.i_;
      break;
    case Kind::kFloat:
      f_ = other.f_;
      break;
    default:
      u_ = other.u_;
      break;
  }
  if (other.p_) p_ = std::make_unique<Payload>(*other.p_);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() = default;

const Value::Payload& Value::NoPayload() {
  static const Payload empty;
  return empty;
}

Value::Payload& Value::payload() {
  if (!p_) p_ = std::make_unique<Payload>();
  return *p_;
}

Value& Value::SetScalarText(std::string text) {
  if (text.empty() && !p_) return *this;
  payload().text = std::move(text);
  return *this;
}

void Value::AppendUnique(Value key, Value v) {
  payload().map.emplace_back(std::move(key), std::move(v));
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.f_ = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  if (!s.empty()) v.payload().s = std::move(s);
  return v;
}

Value Value::MakeList(List items) {
  Value v;
  v.kind_ = Kind::kList;
  if (!items.empty()) v.payload().list = std::move(items);
  return v;
}

Value Value::MakeMap(Map entries) {
  Value v;
  v.kind_ = Kind::kMap;
  if (!entries.empty()) v.payload().map = std::move(entries);
  return v;
}

double Value::Number() const {
  switch (kind_) {
    case Kind::kInt:
      return static_cast<double>(i_);
    case Kind::kUint:
      return static_cast<double>(u_);
    case Kind::kFloat:
      return f_;
    default:
      return 0;
  }
}

const Value* Value::Find(const Value& key) const {
  for (const auto& [k, v] : entries()) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : entries()) {
    if (k.kind_ == Kind::kString && k.AsString() == key) return &v;
  }
  return nullptr;
}

void Value::Set(Value key, Value v) {
  Map& map = payload().map;
  for (auto& entry : map) {
    if (entry.first == key) {
      entry.second = std::move(v);
      return;
    }
  }
  map.emplace_back(std::move(key), std::move(v));
}

std::string Value::GoTypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      for (const auto& entry : entries()) {
        if (!entry.first.IsString()) return "map[interface {}]interface {}";
      }
      return "map[string]interface {}";
  }
  return "<nil>";
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.b_ == b.b_;
    case Value::Kind::kInt:
      return a.i_ == b.i_;
    case Value::Kind::kUint:
      return a.u_ == b.u_;
    case Value::Kind::kFloat:
      return a.f_ == b.f_;
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kList:
      return a.items() == b.items();
    case Value::Kind::kMap:
      return a.entries() == b.entries();
  }
  return false;
}

FmtValue ToFmt(const Value& v) {
  FmtValue out;
  switch (v.kind()) {
    case Value::Kind::kNull:
      out = fen::ToFmt(nullptr);
      break;
    case Value::Kind::kBool:
      out = fen::ToFmt(v.AsBool());
      break;
    case Value::Kind::kInt:
      out = fen::ToFmt(v.AsInt());
      break;
    case Value::Kind::kUint:
      out = fen::ToFmt(v.AsUint());
      break;
    case Value::Kind::kFloat:
      out = fen::ToFmt(v.AsFloat());
      break;
    case Value::Kind::kString:
      out = fen::ToFmt(v.AsString());
      break;
    case Value::Kind::kList:
      out.kind = FmtValue::Kind::kList;
      out.items.reserve(v.items().size());
      for (const Value& item : v.items()) out.items.push_back(ToFmt(item));
      break;
    case Value::Kind::kMap: {
      std::vector<std::pair<FmtValue, FmtValue>> entries;
      entries.reserve(v.entries().size());
      for (const auto& [k, e] : v.entries()) entries.emplace_back(ToFmt(k), ToFmt(e));
      out = MakeFmtMap(std::move(entries));
      break;
    }
  }
  out.type_name = v.GoTypeName();
  return out;
}

}  // namespace fen::authoring
