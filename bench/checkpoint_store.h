// The checkpoint benches' store: 1 M accounts and 9 M orders of two types linked by a
// reference and a collection, with integer, float and dimension fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "core/engine/store/testutil_test.h"

namespace fen::bench {

inline constexpr int64_t kAccounts = 1'000'000;
inline constexpr int64_t kOrders = 9'000'000;

// The two types: Account (a collection of orders) and Order (a reference to its account).
inline std::shared_ptr<model::Config> MakeCheckpointConfig() {
  auto account = store::testutil::TypeBuilder("Account", false)
                     .Int("a")
                     .Int("b")
                     .Int("c")
                     .Float("balance")
                     .Dim("tier")
                     .Coll("orders", 1)
                     .State("Open")
                     .Build();
  auto order = store::testutil::TypeBuilder("Order", false)
                   .Int("a")
                   .Int("b")
                   .Int("c")
                   .Float("price")
                   .Float("tax")
                   .Dim("channel")
                   .Ref("account", 0)
                   .State("Placed")
                   .State("Done", true)
                   .Build();
  auto cfg = store::testutil::MakeConfig({account, order});
  cfg->ConfigFingerprint = "0123456789abcdef";
  return cfg;
}

// Creates and fills every row; each order's account holds it in its collection. wakes: every
// row wakes a few turns later. segmented: every other full segment of Order is retired, as a
// flushing run would.
inline void FillCheckpointStore(store::ArchetypeEntityStore& s, const model::Config& cfg,
                                bool segmented, bool wakes) {
  using model::EntityHandle;
  const auto& acc = *cfg.StateMachines[0];
  const auto& ord = *cfg.StateMachines[1];
  store::testutil::CreateN(s, acc, acc.States[0].get(), kAccounts);
  store::testutil::CreateN(s, ord, ord.States[0].get(), kOrders);
  const char* tiers[] = {"gold", "silver", "bronze"};
  store::Archetype* a = s.archetype(model::EntityTypeIdx(0));
  for (int64_t r = 0; r < kAccounts; ++r) {
    store::ArchetypeView v(a, r);
    v.SetInt(model::FieldIdx(0), r);
    v.SetInt(model::FieldIdx(1), r * 7);
    v.SetInt(model::FieldIdx(2), r % 13);
    v.SetFloat(model::FieldIdx(3), static_cast<double>(r) * 0.5);
    v.SetDimension(model::FieldIdx(4), v.InternDimension(tiers[r % 3]));
    if (wakes) v.SetNextWake(2 + r % 5);
    for (int64_t k = 0; k < 9; ++k) {
      s.AppendToCollection(EntityHandle{model::EntityTypeIdx(0), r}, model::CollectionSlotIdx(0),
                           EntityHandle{model::EntityTypeIdx(1), r * 9 + k});
    }
  }
  store::Archetype* o = s.archetype(model::EntityTypeIdx(1));
  for (int64_t r = 0; r < kOrders; ++r) {
    store::ArchetypeView v(o, r);
    v.SetInt(model::FieldIdx(0), r);
    v.SetInt(model::FieldIdx(1), r ^ 0x5555);
    v.SetInt(model::FieldIdx(2), r % 101);
    v.SetFloat(model::FieldIdx(3), static_cast<double>(r % 1000) * 0.01);
    v.SetFloat(model::FieldIdx(4), 0.2);
    v.SetDimension(model::FieldIdx(5), v.InternDimension(r % 2 ? "web" : "shop"));
    if (wakes) v.SetNextWake(2 + r % 7);
    s.SetReference(EntityHandle{model::EntityTypeIdx(1), r}, model::ReferenceSlotIdx(0),
                   EntityHandle{model::EntityTypeIdx(0), r / 9});
  }
  if (segmented) {
    for (int64_t seg = 0; seg + 1 < o->SegmentCount(); seg += 2) {
      for (int64_t r = seg << store::kSegShift; r < (seg + 1) << store::kSegShift; ++r) {
        store::ArchetypeView(o, r).SetPassive();
      }
      o->DropSegment(seg);
    }
  }
}

// The live bytes of the store's columns: what a restore must hold at the least.
inline double LiveColumnBytes(const store::ArchetypeEntityStore& s) {
  double bytes = 0;
  for (int64_t t = 0; t < s.NumTypes(); ++t) {
    const store::Archetype& a = *s.archetype(model::EntityTypeIdx(t));
    const auto& m = a.Machine();
    int64_t live = 0;
    for (int64_t r = 0; r < a.TotalCount(); r += store::kSegSize) {
      if (!a.RowDropped(r)) live += std::min(store::kSegSize, a.TotalCount() - r);
    }
    if (!a.Segmented()) live = a.TotalCount();
    const double perRow = 8.0 * m.IntCount + 8.0 * m.FloatCount + 4.0 * m.DimensionCount +
                          16.0 * m.ReferenceSlots.size() + 8 + 4 + 8 + 8 + 1 +
                          24.0 * m.CollectionSlots.size();
    bytes += perRow * live;
    for (size_t k = 0; k < m.CollectionSlots.size(); ++k) {
      for (auto* l :
           a.RangeColls(model::CollectionSlotIdx(static_cast<int64_t>(k)), 0, a.TotalCount())) {
        if (l != nullptr) bytes += 16.0 * l->size();
      }
    }
  }
  return bytes;
}

// This process's peak resident memory in KB (VmHWM), -1 when unknown.
inline long HighWaterKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace fen::bench
