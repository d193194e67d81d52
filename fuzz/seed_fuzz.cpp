// Seed files as seeding reads them: the input is split at its first NUL byte into a
// Customer file and an Order file (whose buyer column refers to customers), both seeded into
// a fresh store of a fixed scenario. Besides not crashing: a file that fails leaves no entity
// of its type behind, and one that seeds gives one pending entity per handle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/compile/compile.h"
#include "core/engine/seed/seed.h"
#include "platform/files/files.h"
#include "platform/log/log.h"

namespace {

class DiscardSink : public fen::log::Sink {
 public:
  fen::Status Write(std::string_view) override { return fen::Ok(); }
};

constexpr const char* kScenario = R"(type: fenwold_scenario
name: seedfuzz
taxonomy:
  tier:
    options: [gold, silver]
catalog:
  products:
    - {sku: A1, name: apple}
state_machines:
  Customer:
    init_state: active
    load_file: customers.csv
    spawn:
      seed: 2
    fields:
      taxonomy:
        - name: tier
      catalog:
        - name: product
          func: random
          source: products
      counters:
        - name: visits
      measures:
        - name: score
      dimensions:
        - name: nick
    states:
      active:
        terminal: true
      vip:
        terminal: true
  Order:
    init_state: open
    load_file: orders.csv
    reference:
      - {name: buyer, entity: Customer}
    fields:
      counters:
        - name: n
    states:
      open:
        terminal: true
)";

std::shared_ptr<const fen::model::Config>& Cfg() {
  static std::shared_ptr<const fen::model::Config> cfg;
  return cfg;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

int64_t Total(fen::store::EntityStore& st, std::string_view type) {
  int64_t n = 0;
  st.ForEachPending(type, [&](fen::model::EntityHandle, fen::store::ArchetypeView) { ++n; });
  return n + st.Count(type);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fen::log::HandlerOptions options;
  options.level = fen::log::Level::kDebug;
  fen::log::SetDefault(std::make_shared<fen::log::Logger>(
      fen::log::NewTextHandler(std::make_shared<DiscardSink>(), options)));
  auto res = fen::compile::Compile(
      fen::load::BytesSource{fen::load::NewSourceBuffer(kScenario, "/seedfuzz")});
  Check(res.Config != nullptr && !res.hasErrors);
  Cfg() = res.Config;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  fen::files::MemoryReader files;
  files.Add("/seedfuzz/customers.csv", std::string(input.substr(0, cut)));
  if (cut != std::string_view::npos) {
    files.Add("/seedfuzz/orders.csv", std::string(input.substr(cut + 1)));
  }
  const fen::model::Config& cfg = *Cfg();

  // One file alone: all or nothing.
  {
    auto st = fen::store::ArchetypeEntityStore::FromConfig(Cfg(), false);
    const fen::model::StateMachine& customer = *cfg.GetStateMachine("Customer");
    auto res = fen::seed::seedFromFile(*st, cfg, customer, "/seedfuzz/customers.csv", 0, files);
    if (res) {
      Check(res->Handles.size() == Total(*st, "Customer"));
      Check(st->Count("Customer") == 0);
    } else {
      Check(Total(*st, "Customer") == 0);
    }
  }
  // The whole seeding, references included.
  auto st = fen::store::ArchetypeEntityStore::FromConfig(Cfg(), false);
  auto seeded = fen::seed::SeedAll(*st, cfg, 3, "/seedfuzz", false, files);
  if (seeded) Check(Total(*st, "Customer") >= 1 && Total(*st, "Order") >= 1);
  return 0;
}
