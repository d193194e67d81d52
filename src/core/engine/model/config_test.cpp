#include "core/engine/model/config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace fen::model {
namespace {

template <class T>
std::string Compact(const T& v) {
  std::string out;
  json::Writer w(&out);
  WriteJSON(w, v);
  EXPECT_TRUE(w.status().has_value()) << out;
  return out;
}

std::shared_ptr<State> MakeState(std::string name, int64_t idx) {
  auto s = std::make_shared<State>();
  s->Name = std::move(name);
  s->Index = idx;
  return s;
}

TEST(ConfigLookupTest, NamesAndIndices) {
  auto order = std::make_shared<StateMachine>();
  order->Name = "Order";
  order->States = {MakeState("open", 0), MakeState("shipped", 1)};
  order->StateIndex = {{"open", 0}, {"shipped", 1}, {"stale", 7}};  // "stale" disagrees
  order->Fields.resize(3);
  order->Fields[2].Name = "Age";

  Config cfg;
  cfg.StateMachines = {order};
  cfg.StateMachineIndex = {{"Order", 0}, {"Broken", 3}};
  cfg.MessageNames = {"ship"};

  EXPECT_EQ(cfg.GetStateMachine("Order"), order.get());
  EXPECT_EQ(cfg.GetStateMachine("order"), nullptr);  // exact names only
  EXPECT_EQ(cfg.GetStateMachine("Nope"), nullptr);
  EXPECT_EQ(cfg.GetStateMachine("Broken"), nullptr);  // an index past the list
  EXPECT_EQ(cfg.StateMachineAt(0), order.get());
  EXPECT_EQ(cfg.StateMachineAt(-1), nullptr);
  EXPECT_EQ(cfg.StateMachineAt(1), nullptr);

  EXPECT_EQ(order->GetState("shipped"), order->States[1].get());
  EXPECT_EQ(order->GetState("lost"), nullptr);
  EXPECT_EQ(order->GetState("stale"), nullptr);
  EXPECT_EQ(order->StateAt(-1), nullptr);
  EXPECT_EQ(order->StateAt(2), nullptr);

  ASSERT_NE(order->FieldAt(2), nullptr);
  EXPECT_EQ(order->FieldAt(2)->Name, "Age");
  EXPECT_EQ(order->FieldAt(3), nullptr);
  EXPECT_EQ(order->FieldAt(-1), nullptr);

  EXPECT_EQ(cfg.MessageNameAt(0), "ship");
  EXPECT_EQ(cfg.MessageNameAt(1), "");
  EXPECT_EQ(cfg.MessageNameAt(-1), "");
}

TEST(ConfigLookupTest, TaxonomyAtAndValueAt) {
  Config cfg;
  TaxonomyDefinition t;
  t.Name = "tier";
  t.Values = {"gold", "silver"};
  cfg.Taxonomy["tier"] = t;
  cfg.TaxonomyNames = {"tier", "missing"};

  ASSERT_NE(cfg.TaxonomyAt(0), nullptr);
  EXPECT_EQ(*cfg.TaxonomyAt(0)->ValueAt(1), "silver");
  EXPECT_EQ(cfg.TaxonomyAt(0)->ValueAt(2), nullptr);
  EXPECT_EQ(cfg.TaxonomyAt(0)->ValueAt(-1), nullptr);
  EXPECT_EQ(cfg.TaxonomyAt(1), nullptr);
  EXPECT_EQ(cfg.TaxonomyAt(2), nullptr);
  EXPECT_EQ(cfg.TaxonomyAt(-1), nullptr);
}

TEST(ConfigJSONTest, Metadata) {
  Metadata m;
  EXPECT_EQ(Compact(m), "{}");
  m.DisplayName = "Shop";
  m.Tags = {"retail", "demo"};
  m.Version = "2";
  EXPECT_EQ(Compact(m), R"({"display_name":"Shop","tags":["retail","demo"],"version":"2"})");
}

TEST(ConfigJSONTest, Timing) {
  TimingConfig t;
  t.TurnDuration = 90 * timeutil::kMinute;
  auto start = timeutil::ParseRFC3339("2024-03-01T08:30:00.25+02:00");
  ASSERT_TRUE(start.has_value());
  t.StartTime = *start;
  EXPECT_EQ(Compact(t),
            R"({"turn_duration":5400000000000,"start_time":"2024-03-01T08:30:00.25+02:00"})");
  t.StartTime = timeutil::FromUnix(1704067200, 0);
  EXPECT_EQ(Compact(t), R"({"turn_duration":5400000000000,"start_time":"2024-01-01T00:00:00Z"})");
}

TEST(ConfigJSONTest, TaxonomyKeepsWeightsAndLookupsAlways) {
  TaxonomyDefinition t;
  t.Name = "tier";  // not written
  t.Values = {"gold"};
  EXPECT_EQ(Compact(t), R"({"weights":{},"lookups":{}})");

  t.Dependency = "region";
  t.Type = "categorical";
  t.Distribution = {{"silver", 0.75}, {"gold", 0.25}};
  t.ConditionalDistributions = {{"north", {{"gold", 1.0}}}};
  t.AuthoredDistribution = {{"gold", 5}};  // not written
  t.Weights = {{"gold", 3}};
  t.Lookups = {{"north", Scalar(std::string("gold"))}, {"east", Scalar(2)}};
  t.Options = {"bronze"};
  EXPECT_EQ(Compact(t),
            R"({"dependency":"region","type":"categorical",)"
            R"("distribution":{"gold":0.25,"silver":0.75},)"
            R"("nested_distributions":{"north":{"gold":1}},)"
            R"("weights":{"gold":3},"lookups":{"east":2,"north":"gold"},"options":["bronze"]})");
}

TEST(ConfigJSONTest, CatalogAssetAndSpawn) {
  Catalog c;
  c.Name = "products";
  c.AttrNames = {"sku", "price", "tags"};
  auto tags = std::make_shared<json::Value>();
  tags->kind = json::Value::Kind::kArray;
  json::Value n;
  n.kind = json::Value::Kind::kNumber;
  n.text = "1.50";
  tags->items.push_back(n);
  c.Entries.push_back({{Scalar(std::string("A-1")), Scalar(9.5), Scalar(JSONValuePtr(tags))}});
  c.Entries.push_back({{Scalar(std::string("A-2")), Scalar(int64_t{3}), Scalar()}});
  c.SourceFile = "products.jsonl";  // not written
  EXPECT_EQ(Compact(c), R"({"name":"products","entries":[{"attrs":["A-1",9.5,[1.50]]},)"
                        R"({"attrs":["A-2",3,null]}],"attr_names":["sku","price","tags"]})");
  Catalog empty;
  EXPECT_EQ(Compact(empty), R"({"name":"","entries":[],"attr_names":[]})");

  AssetSpec a;
  a.Name = "cats";
  a.Format = "png";
  a.Width = 64;
  a.Height = 48;
  a.Count = 120;
  EXPECT_EQ(Compact(a), R"({"Name":"cats","Prefix":"","Format":"png","Width":64,"Height":48,)"
                        R"("Duration":0,"Count":120,"BaseURL":""})");

  SpawnPolicy s;
  EXPECT_EQ(Compact(s), "{}");
  s.Strategy = SpawnStrategy::kProbability;  // not written
  s.Probability = 0.5;
  s.Count = 1;
  EXPECT_EQ(Compact(s), R"({"probability":0.5,"count":1})");
  s.Seed = 10;
  s.MinActive = 4;
  EXPECT_EQ(Compact(s), R"({"seed":10,"min_active":4,"probability":0.5,"count":1})");
}

TEST(ConfigJSONTest, PolicyTable) {
  PolicyTable p;
  p.Name = "pricing";
  AgeMatrix dense;
  dense.Rows = {{0.5, 0.5}};
  AgeMatrix sparse;
  sparse.Rows = {{1}, {0.25, 0.75}};
  sparse.AgeKeys = {0, 10};
  p.Policies = {dense, sparse};
  p.PolicyNames = {"low", "high"};
  p.RawPolicies["low"] = dense;  // not written
  EXPECT_EQ(Compact(p),
            R"({"name":"pricing","policies":[{"rows":[[0.5,0.5]]},)"
            R"({"rows":[[1],[0.25,0.75]],"age_keys":[0,10]}],"policy_names":["low","high"]})");
}

}  // namespace
}  // namespace fen::model
