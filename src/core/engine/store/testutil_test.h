// Entity types built by hand for the store's tests: a type with the system fields "ID",
// "TurnNumber" and "Age" and whatever fields, slots and states a test names, with the field
// mapping and column counts the loader would compute.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/store.h"

namespace fen::store::testutil {

// Each adder changes one shared StateMachine and returns the builder, so calls can be chained and
// their order fixes the indexes of fields, slots and states. Build has to come last, because it
// computes the mapping, the counts and the name indexes from what has been added by then.
class TypeBuilder {
 public:
  // With the default, the system fields go in first and take indexes 0 to 2, so the first field a
  // test adds gets index 3. With false it gets index 0.
  explicit TypeBuilder(std::string name, bool systemFields = true) {
    m_ = std::make_shared<model::StateMachine>();
    m_->Name = std::move(name);
    if (systemFields) {
      for (const char* n : {"ID", "TurnNumber", "Age"}) {
        model::Field f;
        f.Name = n;
        f.IsSystem = true;
        Add(std::move(f));
      }
    }
  }

  TypeBuilder& Add(model::Field f) {
    m_->Fields.push_back(std::move(f));
    return *this;
  }
  // ValueType keeps the default of model::Field here, while Float and Dim set theirs.
  TypeBuilder& Int(std::string name, int64_t init = 0, std::string func = "") {
    model::Field f;
    f.Name = std::move(name);
    f.InitInt = init;
    f.Func = std::move(func);
    return Add(std::move(f));
  }
  TypeBuilder& Float(std::string name, double init = 0, std::string func = "") {
    model::Field f;
    f.Name = std::move(name);
    f.ValueType = model::ValueTypeEnum::kFloat;
    f.InitFloat = init;
    f.Func = std::move(func);
    return Add(std::move(f));
  }
  TypeBuilder& Dim(std::string name, int32_t init = 0, std::string func = "") {
    model::Field f;
    f.Name = std::move(name);
    f.ValueType = model::ValueTypeEnum::kDimension;
    f.InitDim = model::DimensionIdx(init);
    f.Func = std::move(func);
    return Add(std::move(f));
  }
  // The target is the position of the other type in the vector given to MakeConfig, so 1 means the
  // second type, which need not be built yet.
  TypeBuilder& Ref(std::string name, int64_t target) {
    m_->ReferenceSlots.push_back(
        model::ReferenceSlot{std::move(name), model::EntityTypeIdx(target)});
    return *this;
  }
  TypeBuilder& Coll(std::string name, int64_t member) {
    m_->CollectionSlots.push_back(
        model::CollectionSlot{std::move(name), {model::EntityTypeIdx(member)}});
    return *this;
  }
  TypeBuilder& State(std::string name, bool passiveOnEntry = false) {
    auto s = std::make_shared<model::State>();
    s->Name = std::move(name);
    // The size before the push is the position the state is about to take, so Index agrees with
    // the number Build puts in StateIndex.
    s->Index = model::MachineStateIdx(static_cast<int64_t>(m_->States.size()));
    s->PassiveOnEntry = passiveOnEntry;
    m_->States.push_back(std::shared_ptr<const model::State>(std::move(s)));
    return *this;
  }
  // Leaves FieldIndex empty, so that lookups scan Fields.
  TypeBuilder& WithoutFieldIndex() {
    noIndex_ = true;
    return *this;
  }

  // Hands out the builder's own machine, not a copy, so adding to the builder afterwards changes
  // the type already returned. Clearing the mapping first keeps a second Build from appending to
  // the old one.
  std::shared_ptr<model::StateMachine> Build() {
    // Indexed by the numeric value of ValueType, which must therefore be 0 for int, 1 for float
    // and 2 for dimension, as the counts are read below.
    int64_t counts[3] = {0, 0, 0};
    m_->FieldMapping.clear();
    for (size_t i = 0; i < m_->Fields.size(); ++i) {
      const model::Field& f = m_->Fields[i];
      auto vt = static_cast<int>(f.ValueType);
      // Slots are numbered from 0 within each value type. Float a, Dim b, Float c give a float
      // slot 0, b dimension slot 0 and c float slot 1, with FloatCount 2 and DimensionCount 1.
      m_->FieldMapping.push_back(model::FieldSlot{f.ValueType, model::SlotIdx(counts[vt]++)});
      if (!noIndex_) m_->FieldIndex[f.Name] = model::FieldIdx(static_cast<int64_t>(i));
    }
    m_->IntCount = counts[0];
    m_->FloatCount = counts[1];
    m_->DimensionCount = counts[2];
    for (size_t i = 0; i < m_->States.size(); ++i) {
      m_->StateIndex[m_->States[i]->Name] = model::MachineStateIdx(static_cast<int64_t>(i));
    }
    // The first state added becomes the initial one.
    if (!m_->States.empty()) m_->InitState = m_->States.front();
    return m_;
  }

 private:
  std::shared_ptr<model::StateMachine> m_;
  bool noIndex_ = false;
};

// A configuration holding the given types in order.
inline std::shared_ptr<model::Config> MakeConfig(
    std::vector<std::shared_ptr<model::StateMachine>> types) {
  auto cfg = std::make_shared<model::Config>();
  for (size_t i = 0; i < types.size(); ++i) {
    // A type's position becomes its EntityTypeIdx, the number that Ref and Coll take, so
    // reordering the vector changes what those slots point to.
    cfg->StateMachineIndex[types[i]->Name] = model::EntityTypeIdx(static_cast<int64_t>(i));
  }
  cfg->StateMachines.assign(types.begin(), types.end());
  return cfg;
}

inline std::unique_ptr<ArchetypeEntityStore> MakeStore(const std::shared_ptr<model::Config>& cfg,
                                                       bool segmented) {
  return ArchetypeEntityStore::FromConfig(cfg, segmented);
}

inline model::DimensionIdx D(int32_t n) { return model::DimensionIdx(n); }

// The field index of name in type m.
inline model::FieldIdx F(const model::StateMachine& m, const std::string& name) {
  // Scans Fields instead of FieldIndex, so it also works on a type built with WithoutFieldIndex.
  // An unknown name gives kNoField.
  for (size_t i = 0; i < m.Fields.size(); ++i) {
    if (m.Fields[i].Name == name) return model::FieldIdx(static_cast<int64_t>(i));
  }
  return model::kNoField;
}

// Creates n entities of type t in state (pending or not); returns the first handle.
inline model::EntityHandle CreateN(ArchetypeEntityStore& s, const model::StateMachine& t,
                                   const model::State* state, int64_t n, bool pending = false) {
  // Returned as constructed when n is 0 or less, since no entity is created then.
  model::EntityHandle first;
  for (int64_t i = 0; i < n; ++i) {
    auto r = s.CreateEntity(nullptr, t, state, CreateOpts{{}, pending, 0});
    if (i == 0) first = r->Handle;
  }
  return first;
}

}  // namespace fen::store::testutil
