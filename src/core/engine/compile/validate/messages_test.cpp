// Passes 8, 9 and 16: the message-name table, messaging contracts, for_each messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/compile/validate/passes.h"
#include "core/engine/compile/validate/fixture_test.h"

namespace fen::validate {
namespace {

using ::testing::ElementsAre;
using namespace fen::validate::testing;

// A slot of -1 makes an emit without a target. It still counts as sending m, but draws neither F1b
// nor F4, which lets a case create a sender and nothing else.
model::Action EmitTo(model::MessageIdx m, int64_t slot) {
  model::Action a = Act("emit_message");
  a.MessageIdx = m;
  a.TargetRefIdx = model::ReferenceSlotIdx(slot);
  return a;
}
// No slot is set, because the checks look at TargetIsSender first and then ignore the reference.
model::Action EmitToSender(model::MessageIdx m) {
  model::Action a = Act("emit_message");
  a.MessageIdx = m;
  a.TargetIsSender = true;
  return a;
}
// collection may be out of range on purpose, such as 7 or -1, to exercise the guards.
model::Action ForEach(int64_t collection, model::MessageIdx m) {
  model::Action a = Act("for_each");
  a.CollectionIdx = model::CollectionSlotIdx(collection);
  a.MessageIdx = m;
  return a;
}
// A path with a single hop. The checks under test read raw, which appears in the F4 text, and
// slot; target does not influence them.
std::shared_ptr<const model::PathExpr> PathVia(const std::string& raw, int64_t slot,
                                               int64_t target) {
  auto p = std::make_shared<model::PathExpr>();
  p->Raw = raw;
  p->Hops.push_back({model::ReferenceSlotIdx(model::ReferenceSlotIdx(slot)),
                     model::EntityTypeIdx(model::EntityTypeIdx(target))});
  return p;
}
void AddSlot(model::StateMachine& sm, const std::string& name, int64_t target) {
  // The index entry must be added before the slot is pushed, since the current size is the new
  // slot's position: the first slot of a machine gets 0, the second 1.
  sm.ReferenceIndex.emplace(
      name, model::ReferenceSlotIdx(static_cast<int64_t>(sm.ReferenceSlots.size())));
  sm.References.push_back(name);
  sm.ReferenceSlots.push_back({name, model::EntityTypeIdx(target)});
}

TEST(MessageNamesTest, IndexAgreesWithNames) {
  // index is a list of pairs so that an entry can point anywhere, even out of range. want is
  // compared in order, because the order of the findings is part of what is tested.
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, int64_t>> index;
    std::vector<Found> want;
  };
  // In the swapped case "pong" is declared at 0 but indexed at 1, where "ping" stands, so it is
  // reported first although "ping" sorts before it. In the last case "b" is correct and silent,
  // and the undeclared "a" and "z" follow by name.
  const Case cases[] = {
      {"agree", {"ping", "pong"}, {{"ping", 0}, {"pong", 1}}, {}},
      {"three entries for two names, the third out of range",
       {"ping", "pong"},
       {{"ping", 0}, {"pong", 1}, {"zap", 2}},
       {{"S11a", "config: MessageNameIndex length (3) != MessageNames length (2)"},
        {"S11b", "config: MessageNameIndex[\"zap\"] = 2, out of range [0, 2)"}}},
      {"names swapped: reported in the order the names were declared",
       {"pong", "ping"},
       {{"ping", 0}, {"pong", 1}},
       {{"S11c", "config: MessageNameIndex[\"pong\"] -> MessageNames[1] = \"ping\""},
        {"S11c", "config: MessageNameIndex[\"ping\"] -> MessageNames[0] = \"pong\""}}},
      {"a negative index; undeclared names after the declared, by name",
       {"b"},
       {{"z", -1}, {"a", 0}, {"b", 0}},
       {{"S11a", "config: MessageNameIndex length (3) != MessageNames length (1)"},
        {"S11c", "config: MessageNameIndex[\"a\"] -> MessageNames[0] = \"b\""},
        {"S11b", "config: MessageNameIndex[\"z\"] = -1, out of range [0, 1)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pass reads only the two name tables, so the machine has no influence on the result.
    auto cfg = Scenario({Machine("A", {"s"})});
    cfg->MessageNames = c.names;
    for (const auto& [n, m] : c.index) cfg->MessageNameIndex.emplace(n, model::MessageIdx{m});
    const issue::IssueList got = validateMessages(*cfg);
    EXPECT_EQ(Summary(got), c.want);
    // S11 findings belong to the whole configuration, hence the empty key.
    for (const issue::ValidationIssue& is : got) EXPECT_EQ(is.path.Key(), "");
  }
}

// The sender's name fills two places, once as the target and once as the type without a handler.
// The first test case relies on both.
std::string f1a(const std::string& e, const std::string& m, const std::string& s) {
  return Sprintf(
      "machine %q emits message %q to sender %q, but %q has no handler for it (the message will "
      "always be dropped)",
      e, m, s, s);
}
// The slot and its type are both named, and the type is repeated as the one lacking a handler.
std::string f1b(const std::string& e, const std::string& m, const std::string& slot,
                const std::string& t) {
  return Sprintf(
      "machine %q emits message %q to reference %q (type %q), but %q has no handler for it (the "
      "message will always be dropped)",
      e, m, slot, t, t);
}
std::string f2(const std::string& e, const std::string& m) {
  return Sprintf(
      "machine %q has a handler for message %q, but no machine emits it (dead handler \u2014 it "
      "can never fire)",
      e, m);
}
// use goes in with %s because it already contains quotes, as in path "self.buyer.score".
std::string f4(const std::string& e, const std::string& slot, const std::string& use) {
  return Sprintf(
      "machine %q uses reference %q as %s, but no set_reference, new_entity references block, or "
      "seed ever writes it (the action operates through an unset reference and silently no-ops)",
      e, slot, use);
}
// The field is written bare after "sender." and quoted at the end, so it is passed twice.
std::string f7(const std::string& e, const std::string& h, const std::string& m,
               const std::string& f, const std::string& s) {
  return Sprintf(
      "machine %q handler %q (message %q) reads sender.%s, but sender machine %q has "
      "no field %q",
      e, h, m, f, s, f);
}

// Three types: Shop (state open), Buyer (states idle, busy) and Courier (state road). Shop
// has a reference slot "buyer" to Buyer; each case adds messages and wiring.
TEST(MessagingContractsTest, Rules) {
  // wire receives the configuration and its three machines and changes them in place. want lists
  // the findings in the order the pass must give them.
  struct Case {
    const char* name;
    std::function<void(model::Config&, model::StateMachine& shop, model::StateMachine& buyer,
                       model::StateMachine& courier)>
        wire;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"an answer to the sender that the only sender does not handle: once, naming it twice",
       [](model::Config& c, model::StateMachine& shop, model::StateMachine& buyer,
          model::StateMachine&) {
         // Messages must be registered before a Group refers to them by name. The returned index
         // is what the emits carry.
         const auto ping = AddMessage(c, "ping");
         const auto pong = AddMessage(c, "pong");
         // This makes Buyer the only sender of "ping". With no target slot the emit adds no
         // finding of its own.
         StateOf(buyer, 0).Events.push_back(EventOf("ask", {EmitTo(ping, -1)}));
         StateOf(shop, 0).MessagesAccepted.push_back(
             Group(c, "ping", {HandlerOf("answer", {EmitToSender(pong)})}));
         // The same answer from an event answers no message: nothing.
         StateOf(shop, 0).Events.push_back(EventOf("tick", {EmitToSender(pong)}));
       },
       {{"F1a", f1a("Shop", "pong", "Buyer")}}},
      {"senders of the handled message in declaration order",
       [](model::Config& c, model::StateMachine& shop, model::StateMachine& buyer,
          model::StateMachine& courier) {
         const auto ping = AddMessage(c, "ping");
         const auto pong = AddMessage(c, "pong");
         // Courier is wired first on purpose: Buyer must still be reported first, because senders
         // come in type order, 1 before 2.
         StateOf(courier, 0).Events.push_back(EventOf("ask", {EmitTo(ping, -1)}));
         StateOf(buyer, 0).Events.push_back(EventOf("ask", {EmitTo(ping, -1)}));
         shop.MessagesAccepted.push_back(
             Group(c, "ping", {HandlerOf("answer", {EmitToSender(pong)})}));
         // Shop handling "pong" itself does not help. F1a asks whether the senders of "ping",
         // Buyer and Courier, accept the answer.
         shop.MessagesAccepted.push_back(Group(c, "pong", {HandlerOf("h", {})}));
       },
       {{"F1a", f1a("Shop", "pong", "Buyer")}, {"F1a", f1a("Shop", "pong", "Courier")}}},
      {"through a reference: accepted in one state of the target is enough",
       [](model::Config& c, model::StateMachine& shop, model::StateMachine& buyer,
          model::StateMachine&) {
         const auto ship = AddMessage(c, "ship");
         const auto bill = AddMessage(c, "bill");
         // Both emits use slot 0, which nothing writes. F4 reports the slot once and describes it
         // by the first emit, "ship".
         StateOf(shop, 0).Events.push_back(EventOf("send", {EmitTo(ship, 0), EmitTo(bill, 0)}));
         // Only state 1 accepts "ship", which is enough to prevent F1b for it. "bill" is accepted
         // nowhere and is reported.
         StateOf(buyer, 1).MessagesAccepted.push_back(Group(c, "ship", {HandlerOf("h", {})}));
       },
       {{"F1b", f1b("Shop", "bill", "buyer", "Buyer")},
        {"F4", f4("Shop", "buyer", "emit target for message \"ship\"")}}},
      {"an emit with an unresolved message is labelled by its index",
       [](model::Config&, model::StateMachine& shop, model::StateMachine&, model::StateMachine&) {
         // No message is registered, so index 7 has no name and both findings must fall back to
         // the label built from the number.
         StateOf(shop, 0).Events.push_back(EventOf("send", {EmitTo(model::MessageIdx{7}, 0)}));
       },
       {{"F1b", f1b("Shop", "<message 7>", "buyer", "Buyer")},
        {"F4", f4("Shop", "buyer", "emit target for message \"<message 7>\"")}}},
      {"two states handling a message nobody sends: one F2",
       [](model::Config& c, model::StateMachine&, model::StateMachine& buyer,
          model::StateMachine&) {
         AddMessage(c, "never");
         StateOf(buyer, 0).MessagesAccepted.push_back(Group(c, "never", {HandlerOf("h", {})}));
         // The second group names the same message in another state of Buyer. F2 judges a message
         // once per type, so this adds nothing.
         StateOf(buyer, 1).MessagesAccepted.push_back(Group(c, "never", {HandlerOf("h", {})}));
       },
       {{"F2", f2("Buyer", "never")}}},
      {"a message that only for_each delivers feeds the child type's handler, not another's",
       [](model::Config& c, model::StateMachine& shop, model::StateMachine& buyer,
          model::StateMachine& courier) {
         // Type 1 is Buyer, the second machine given to Scenario, so the deliveries of "crew"
         // count for Buyer's handler.
         shop.CollectionSlots.push_back({"crew", {model::EntityTypeIdx{1}}});
         // An unresolved child type: its delivery is recorded under -1 and matches no real type.
         shop.CollectionSlots.push_back({"loose", {model::EntityTypeIdx{-1}}});
         const auto rally = AddMessage(c, "rally");
         // Collection 7 does not exist and must be ignored. Of the three actions, only the one
         // through collection 0 feeds a handler.
         StateOf(shop, 0).Events.push_back(
             EventOf("call", {ForEach(0, rally), ForEach(1, rally), ForEach(7, rally)}));
         StateOf(buyer, 1).MessagesAccepted.push_back(Group(c, "rally", {HandlerOf("h", {})}));
         // Courier accepts "rally" too, but no collection here holds couriers, so its handler is
         // the one reported.
         courier.MessagesAccepted.push_back(Group(c, "rally", {HandlerOf("h", {})}));
       },
       {{"F2", f2("Courier", "rally")}}},
      {"a type sending to itself is its own sender",
       [](model::Config& c, model::StateMachine&, model::StateMachine& buyer,
          model::StateMachine&) {
         // The slot leads from Buyer, type 1, back to Buyer, so one machine is both sender and
         // receiver of "nudge".
         AddSlot(buyer, "me", 1);
         const auto nudge = AddMessage(c, "nudge");
         StateOf(buyer, 0).Events.push_back(
             EventOf("poke", {EmitTo(nudge, 0), Act("set_reference")}));
         buyer.MessagesAccepted.push_back(Group(c, "nudge", {HandlerOf("h", {})}));
         // Act takes only the action's kind, so the slot is filled in afterwards on the stored
         // action. back() finds it because the event and the action were both added last.
         auto& set = StateOf(buyer, 0).Events.back().Actions.back();
         // Writing slot 0 is what keeps F4 silent about "me"; the emit and the handler settle F1b
         // and F2.
         set.ReferenceIdx = model::ReferenceSlotIdx(0);
       },
       {}},
      {"a slot used as emit target and in a path is described as the emit target",
       [](model::Config& c, model::StateMachine& shop, model::StateMachine& buyer,
          model::StateMachine& courier) {
         // Shop already has "buyer" at slot 0, so this becomes slot 1, the index used in the path
         // and the emit below.
         AddSlot(shop, "courier", 2);
         const auto go = AddMessage(c, "go");
         model::Condition near;
         near.Path = PathVia("self.courier.km", 1, 2);
         // Slot 1 is used by the action and by the condition of the same event. Actions are
         // scanned first, so the finding speaks of the emit target.
         StateOf(shop, 0).Events.push_back(EventOf("send", {EmitTo(go, 1)}, {near}));
         model::Action upd = Act("update");
         upd.Path = PathVia("self.buyer.score", 0, 1);
         // This event comes second and uses slot 0, yet "buyer" is reported first: F4 findings
         // within a type follow the slot index, not the order of use.
         StateOf(shop, 0).Events.push_back(EventOf("rate", {upd}));
         courier.MessagesAccepted.push_back(Group(c, "go", {HandlerOf("h", {})}));
         buyer.LoadFile = "buyers.csv";  // fills Buyer's slots, not Shop's
       },
       {{"F4", f4("Shop", "buyer", "path \"self.buyer.score\"")},
        {"F4", f4("Shop", "courier", "emit target for message \"go\"")}}},
      {"a seed file of the type fills its slots",
       [](model::Config&, model::StateMachine& shop, model::StateMachine&, model::StateMachine&) {
         model::Action upd = Act("update");
         upd.Path = PathVia("self.buyer.score", 0, 1);
         StateOf(shop, 0).Events.push_back(EventOf("rate", {upd}));
         // A load file name that is not empty is enough; the pass does not open the file. Without
         // this line the path above would give F4 for "buyer".
         shop.LoadFile = "shops.csv";
       },
       {}},
      {"a new_entity wiring fills the child's slot; a slot index out of range is ignored",
       [](model::Config&, model::StateMachine& shop, model::StateMachine& buyer,
          model::StateMachine&) {
         model::Action upd = Act("update");
         upd.Path = PathVia("self.buyer.score", 0, 1);
         model::Action bogus = Act("update");
         // Shop has a single slot, so index 9 names none. The use is dropped before any lookup and
         // must not give a finding.
         bogus.Path = PathVia("self.nope.x", 9, 1);
         StateOf(shop, 0).Events.push_back(EventOf("rate", {upd, bogus}));
         model::Action spawn = Act("new_entity");
         // Type 0 is Shop: Buyer creates a Shop, so the wiring counts for Shop's slots and not for
         // Buyer's.
         spawn.EntityIdx = model::EntityTypeIdx(0);
         model::ReferenceSpec self;
         self.SourceIsSelf = true;
         // Key 0 is the child's slot "buyer", the one the path above goes through. That marks it
         // as written.
         spawn.References.emplace(0, self);
         StateOf(buyer, 0).Events.push_back(EventOf("open", {spawn}));
       },
       {}},
      {"a handler reading a sender field that a sender lacks: once per such sender",
       [](model::Config& c, model::StateMachine& shop, model::StateMachine& buyer,
          model::StateMachine& courier) {
         const auto order = AddMessage(c, "order");
         // Courier is the only one of the three senders that has the field, so it alone gives no
         // finding.
         AddField(courier, "region");
         StateOf(buyer, 0).Events.push_back(EventOf("buy", {EmitTo(order, -1)}));
         StateOf(courier, 0).Events.push_back(EventOf("buy", {EmitTo(order, -1)}));
         // Shop sends "order" as well as handling it, and so is checked as its own sender. Being
         // type 0, it is reported before Buyer.
         StateOf(shop, 0).Events.push_back(EventOf("buy", {EmitTo(order, -1)}));
         auto bracket = std::make_shared<model::BracketExpr>();
         bracket->SetSource("sender.region");
         model::Condition byRegion;
         byRegion.Bracket = bracket;
         model::Action upd = Act("update");
         upd.Bracket = bracket;  // the same field again: read once
         // The handler reads "region" in its condition and in its action. Two findings, not four,
         // show that the repeat is dropped.
         shop.MessagesAccepted.push_back(Group(c, "order", {HandlerOf("take", {upd}, {byRegion})}));
       },
       {{"F7", f7("Shop", "take", "order", "region", "Shop")},
        {"F7", f7("Shop", "take", "order", "region", "Buyer")}}},
      {"sender fields of a message nobody sends: nothing but F2",
       [](model::Config& c, model::StateMachine& shop, model::StateMachine&, model::StateMachine&) {
         AddMessage(c, "order");
         auto bracket = std::make_shared<model::BracketExpr>();
         bracket->SetSource("sender.region");
         model::Condition byRegion;
         byRegion.Bracket = bracket;
         // With no emitter of "order" there is no sender type to compare "region" with, so F7
         // stays silent and F2 alone reports the handler.
         shop.MessagesAccepted.push_back(Group(c, "order", {HandlerOf("take", {}, {byRegion})}));
       },
       {{"F2", f2("Shop", "order")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shop = Machine("Shop", {"open"});
    auto buyer = Machine("Buyer", {"idle", "busy"});
    auto courier = Machine("Courier", {"road"});
    // Present in each case as slot 0 of Shop. While no path or emit uses it, F4 does not mention
    // it, although nothing writes it.
    AddSlot(*shop, "buyer", 1);
    // The order fixes the type indices used in the cases: Shop 0, Buyer 1, Courier 2.
    auto cfg = Scenario({shop, buyer, courier});
    // The wiring runs after Scenario, so the cases depend on cfg sharing these machines and seeing
    // the changes.
    c.wire(*cfg, *shop, *buyer, *courier);
    // No set of unresolved keys is passed, so F4 skips no slot on that account.
    const issue::IssueList got = validateMessagingContracts(*cfg);
    EXPECT_EQ(Summary(got), c.want);
    for (const issue::ValidationIssue& is : got) {
      // Contract findings are placed on the machine, even when the text names a slot or a handler,
      // so the path has exactly one step.
      EXPECT_EQ(is.path.segs().size(), 1u);
      EXPECT_EQ(is.Rule.Severity, issue::Severity::kWarning);
    }
  }
}

TEST(MessagingContractsTest, FindingsComeGroupedByRule) {
  // One fault of each rule on the first type and one on the second: F1 of both types before
  // any F2, and so on.
  auto a = Machine("A", {"s"});
  auto b = Machine("B", {"s"});
  AddSlot(*a, "peer", 1);
  // The two slots point at each other, A to B and B to A, so each emit below has a receiver that
  // lacks a handler.
  AddSlot(*b, "peer", 0);
  auto cfg = Scenario({a, b});
  const auto x = AddMessage(*cfg, "x");
  const auto y = AddMessage(*cfg, "y");
  // Each of these two emits causes two findings: F1b because the peer does not accept the message,
  // and F4 because nothing writes "peer".
  StateOf(*a, 0).Events.push_back(EventOf("e", {EmitTo(x, 0)}));
  StateOf(*b, 0).Events.push_back(EventOf("e", {EmitTo(y, 0)}));
  // The group is made before "dead" is registered, so its message index is set by hand two lines
  // further on.
  a->MessagesAccepted.push_back(Group(*cfg, "dead", {}));
  AddMessage(*cfg, "dead");
  // "x" took index 0 and "y" 1, which leaves 2 for "dead". A negative index here would make F2
  // skip the group.
  a->MessagesAccepted.back().MessageIdx = model::MessageIdx{2};
  // Going type by type would give F1b, F2, F4 for A and then F1b, F4 for B. The expected order
  // shows that each rule covers both types before the next one starts.
  EXPECT_THAT(Codes(validateMessagingContracts(*cfg)), ElementsAre("F1b", "F1b", "F2", "F4", "F4"));
}

TEST(ForEachMessagesTest, Rules) {
  // where goes in unquoted, because it is a ready-made location whose names are already quoted.
  auto f8 = [](const std::string& where, const std::string& m, const std::string& child,
               const std::string& coll) {
    return Sprintf("%s: for_each message %q is not accepted by child type %q (collection %q)",
                   where, m, child, coll);
  };
  struct Case {
    const char* name;
    std::function<void(model::Config&, model::StateMachine& team, model::StateMachine& member)>
        wire;
    std::vector<Found> want;
    // Left empty in the cases that expect no finding, where it is not compared.
    std::string key;  // of the first finding
  };
  const Case cases[] = {
      {"the child accepts the message at machine level only",
       [](model::Config& c, model::StateMachine& team, model::StateMachine& member) {
         const auto m = AddMessage(c, "rally");
         // The group sits on the machine and not on its state, which must be enough for the child
         // to accept the message.
         member.MessagesAccepted.push_back(Group(c, "rally", {HandlerOf("h", {})}));
         StateOf(team, 0).Events.push_back(EventOf("call", {ForEach(0, m)}));
       },
       {},
       ""},
      {"not accepted, from an event",
       [](model::Config& c, model::StateMachine& team, model::StateMachine&) {
         const auto m = AddMessage(c, "rally");
         // Member has no groups at all, so "rally" is refused. The key ends with the event, since
         // findings from events are placed on the event.
         StateOf(team, 0).Events.push_back(EventOf("call", {ForEach(0, m)}));
       },
       {{"F8", f8("machine \"Team\", state \"on\", event \"call\"", "rally", "Member", "crew")}},
       "sm=Team|state=on|event=call"},
      {"not accepted, from a state's handler and from the type's own",
       [](model::Config& c, model::StateMachine& team, model::StateMachine&) {
         const auto m = AddMessage(c, "rally");
         StateOf(team, 0).MessagesAccepted.push_back(
             Group(c, "rally", {HandlerOf("relay", {ForEach(0, m)})}));
         // The machine's own handler is reported after the state's. The key checked is that of the
         // first finding, which stops at the state because handlers add no step.
         team.MessagesAccepted.push_back(Group(c, "rally", {HandlerOf("top", {ForEach(0, m)})}));
       },
       {{"F8", f8("machine \"Team\", state \"on\", handler \"relay\"", "rally", "Member", "crew")},
        {"F8", f8("machine \"Team\", handler \"top\"", "rally", "Member", "crew")}},
       "sm=Team|state=on"},
      {"an unresolved message: an empty name",
       [](model::Config&, model::StateMachine& team, model::StateMachine&) {
         // An unresolved message is reported and not skipped, and its name comes out empty in the
         // text.
         StateOf(team, 0).Events.push_back(EventOf("call", {ForEach(0, model::kNoMessage)}));
       },
       {{"F8", f8("machine \"Team\", state \"on\", event \"call\"", "", "Member", "crew")}},
       "sm=Team|state=on|event=call"},
      {"an unresolved child type or collection: nothing",
       [](model::Config& c, model::StateMachine& team, model::StateMachine&) {
         const auto m = AddMessage(c, "rally");
         // "crew" holds index 0, so "loose" becomes 1 and "empty" 2.
         team.CollectionSlots.push_back({"loose", {model::EntityTypeIdx{-1}}});
         team.CollectionSlots.push_back({"empty", {}});
         // The four actions stop at different guards: 1 has an unresolved child type, 2 allows no
         // type, 5 is out of range and -1 is no collection. None may give a finding.
         StateOf(team, 0).Events.push_back(
             EventOf("call", {ForEach(1, m), ForEach(2, m), ForEach(5, m), ForEach(-1, m)}));
       },
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto team = Machine("Team", {"on"});
    auto member = Machine("Member", {"in"});
    // Type 1 is Member, the second machine passed to Scenario below. Changing that order would
    // make Team its own child.
    team->CollectionSlots.push_back({"crew", {model::EntityTypeIdx{1}}});
    auto cfg = Scenario({team, member});
    c.wire(*cfg, *team, *member);
    const issue::IssueList got = validateForEachMessages(*cfg);
    EXPECT_EQ(Summary(got), c.want);
    // Guards the access to the first finding. The comparison above has already failed the case if
    // a finding was expected and none came.
    if (!got.empty()) {
      EXPECT_EQ(got[0].path.Key(), c.key);
    }
  }
}

}  // namespace
}  // namespace fen::validate
