/*
 * Builds column types, fields and schemas as shared, immutable objects, and describes and compares
 * them. Scalar types are one cached object each; timestamps, lists, structs and dictionaries are
 * built anew on every call, filled in while still mutable and returned as pointers to const. Types
 * nest through fields, so ToString and TypeEquals recurse down that tree, and SchemaEquals applies
 * TypeEquals to each column.
 */
#include "platform/arrow/type.h"

namespace fen::arrow {

namespace {
TypePtr Simple(TypeId id) { return std::make_shared<const DataType>(id); }
}  // namespace

// The function-local static is built once, thread-safely, on first use. Later calls share the same
// object, so TypeEquals settles such pairs by address.
TypePtr Int32() {
  static const TypePtr t = Simple(TypeId::kInt32);
  return t;
}
TypePtr Int64() {
  static const TypePtr t = Simple(TypeId::kInt64);
  return t;
}
TypePtr Float64() {
  static const TypePtr t = Simple(TypeId::kFloat64);
  return t;
}
TypePtr Bool() {
  static const TypePtr t = Simple(TypeId::kBool);
  return t;
}
TypePtr Utf8() {
  static const TypePtr t = Simple(TypeId::kUtf8);
  return t;
}

// The private members are set through friendship, before the object is shared as const.
TypePtr Timestamp(TimeUnit unit, std::string timezone) {
  auto t = std::make_shared<DataType>(TypeId::kTimestamp);
  t->unit_ = unit;
  t->timezone_ = std::move(timezone);
  return t;
}

TypePtr List(FieldPtr item) {
  auto t = std::make_shared<DataType>(TypeId::kList);
  t->children_.push_back(std::move(item));
  return t;
}

// Delegates to the field overload, so List(Int32()) prints as "list<item: int32, nullable>".
TypePtr List(TypePtr item_type) { return List(MakeField("item", std::move(item_type), true)); }

TypePtr Struct(std::vector<FieldPtr> members) {
  auto t = std::make_shared<DataType>(TypeId::kStruct);
  t->children_ = std::move(members);
  return t;
}

TypePtr Dictionary(TypePtr index_type, TypePtr value_type, bool ordered) {
  auto t = std::make_shared<DataType>(TypeId::kDictionary);
  t->index_type_ = std::move(index_type);
  t->value_type_ = std::move(value_type);
  t->ordered_ = ordered;
  return t;
}

FieldPtr MakeField(std::string name, TypePtr type, bool nullable, KeyValueMetadata metadata) {
  return std::make_shared<const Field>(
      Field{std::move(name), std::move(type), nullable, std::move(metadata)});
}

// Bool lands in the default with 0 because Arrow packs booleans as bits, so no whole byte count
// fits.
int DataType::byte_width() const {
  switch (id_) {
    case TypeId::kInt32:
      return 4;
    case TypeId::kInt64:
    case TypeId::kFloat64:
    case TypeId::kTimestamp:
      return 8;
    default:
      return 0;
  }
}

std::string DataType::ToString() const {
  switch (id_) {
    case TypeId::kInt32:
      return "int32";
    case TypeId::kInt64:
      return "int64";
    case TypeId::kFloat64:
      return "float64";
    case TypeId::kBool:
      return "bool";
    case TypeId::kUtf8:
      return "utf8";
    case TypeId::kTimestamp: {
      static const char* const kUnits[] = {"s", "ms", "us", "ns"};
      std::string s = "timestamp[";
      // The mask keeps the index within the four names whatever value unit_ holds.
      s += kUnits[static_cast<int>(unit_) & 3];
      if (!timezone_.empty()) s += ", tz=" + timezone_;
      return s + "]";
    }
    case TypeId::kList: {
      // Relies on List having stored exactly one non-null child.
      const Field& item = *children_[0];
      std::string s = "list<" + item.name + ": " + item.type->ToString();
      if (item.nullable) s += ", nullable";
      return s + ">";
    }
    case TypeId::kStruct: {
      std::string s = "struct<";
      for (size_t i = 0; i < children_.size(); ++i) {
        if (i > 0) s += ", ";
        s += children_[i]->name + ": " + children_[i]->type->ToString();
        // Structs mark the members that are not nullable, while lists mark a nullable item.
        if (!children_[i]->nullable) s += " not null";
      }
      return s + ">";
    }
    case TypeId::kDictionary:
      return "dictionary<values=" + value_type_->ToString() +
             ", indices=" + index_type_->ToString() + ", ordered=" + (ordered_ ? "true" : "false") +
             ">";
  }
  return "unknown";
}

bool TypeEquals(const DataType& a, const DataType& b) {
  // Shared scalar types and reused nested types stop here without a walk.
  if (&a == &b) return true;
  if (a.id() != b.id()) return false;
  switch (a.id()) {
    case TypeId::kTimestamp:
      return a.unit() == b.unit() && a.timezone() == b.timezone();
    case TypeId::kDictionary:
      return a.ordered() == b.ordered() && TypeEquals(*a.index_type(), *b.index_type()) &&
             TypeEquals(*a.value_type(), *b.value_type());
    case TypeId::kList:
    case TypeId::kStruct: {
      // Must come before the loop, which indexes b by a's size. Children are compared in order, so
      // the same members in another order make a different type.
      if (a.children().size() != b.children().size()) return false;
      for (size_t i = 0; i < a.children().size(); ++i) {
        const Field& fa = *a.children()[i];
        const Field& fb = *b.children()[i];
        if (fa.name != fb.name || fa.nullable != fb.nullable || !TypeEquals(*fa.type, *fb.type)) {
          return false;
        }
      }
      return true;
    }
    default:
      // The remaining types have no parameters, so equal ids are enough.
      return true;
  }
}

// Linear scan; when names repeat, the lowest index wins.
int Schema::GetFieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->name == name) return static_cast<int>(i);
  }
  return -1;
}

bool SchemaEquals(const Schema& a, const Schema& b, bool check_metadata) {
  if (a.num_fields() != b.num_fields()) return false;
  // Metadata is an ordered vector, so the same pairs in another order count as different.
  if (check_metadata && a.metadata() != b.metadata()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    const Field& fa = *a.field(i);
    const Field& fb = *b.field(i);
    if (fa.name != fb.name || fa.nullable != fb.nullable || !TypeEquals(*fa.type, *fb.type)) {
      return false;
    }
    // Covers top-level fields only, since TypeEquals ignores the metadata of nested ones.
    if (check_metadata && fa.metadata != fb.metadata) return false;
  }
  return true;
}

}  // namespace fen::arrow
