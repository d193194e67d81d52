/*
 * These tests push small authored models through the whole load and compare the joined issue
 * messages as one exact string, so an unexpected extra finding fails a test as surely as a missing
 * one. The string builders put together a receiver or creator type plus whatever the case varies,
 * and the assertions then read the messages or the converted action back from the load result. The
 * sender index test differs: it skips loading and fills a model by hand, which lets it include an
 * action without a message.
 */
#include "core/engine/compile/load/crosschecks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/compile/load/convert_testutil.h"

namespace fen::load {
namespace {

using testutil::Load;

// Joins the issues with newlines in the order they were reported; a load without issues gives "",
// which is what the passing cases expect.
std::string Messages(const LoadResult& r) {
  std::string out;
  for (const issue::ValidationIssue& i : r.Issues) out += (out.empty() ? "" : "\n") + i.Message;
  return out;
}

// A receiver R whose entity-level handler of "ping" carries the given action, and senders
// whose blocks are given whole.
LoadResult Receiver(const std::string& action, const std::string& senders) {
  // The action is spliced into a one-element flow list, while the senders follow as siblings of R,
  // so their text must bring its own two-space indentation. Slot back names S1 as its entity,
  // which is why the cases that use this receiver define an S1.
  return Load(R"(state_machines:
  R:
    init_state: r
    reference: [{name: back, entity: S1}]
    fields:
      counters: [{name: got}]
      measures: [{name: gotf}]
      dimensions: [{name: gotd}]
    states:
      r: {}
    messages_accepted:
      - message: ping
        handlers:
          - name: h
            actions: [)" +
              action + R"(]
)" + senders);
}

// A sender type that sends ping to R by emit_message (or for_each over a collection of R),
// with the given fields block.
std::string Sender(const std::string& name, const std::string& fields, bool for_each = false) {
  // Both forms reach R, one through the slot to and the other through the collection rs. Both are
  // declared whichever is used, so switching for_each changes only the kind of send and not the
  // sender's shape.
  const std::string send = for_each ? "{type: for_each, collection: rs, message: ping}"
                                    : "{type: emit_message, target: to, message: ping}";
  // The fields text lands directly under the fields key, so it must be indented by six spaces and
  // end with a newline.
  return "  " + name + ":\n    init_state: s\n    reference: [{name: to, entity: R}]\n" +
         "    collections: [{name: rs, entity: R}]\n    fields:\n" + fields +
         "    states:\n      s:\n        events: [{name: e, actions: [" + send + "]}]\n";
}

// Needs a non-null Config, and the returned reference points into the loaded model, so r must
// outlive it. The at() calls throw if the handler or its action did not survive loading, rather
// than reading out of range.
const model::Action& HandlerAction(const LoadResult& r) {
  return r.Config->GetStateMachine("R")->MessagesAccepted.at(0).Handlers.at(0).Actions.at(0);
}

const std::string kVFS = "value_from_sender validation found ";

// Pins the messages together with what is left in the action. The first authored counter or
// measure of a sender sits at position 3 and a second one at 4, so putting pad before v moves v
// from 3 to 4 and makes two senders disagree.
TEST(ValueFromSenderTest, ResolvesTheSenderFieldOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::string action, senders;
    std::string want;  // the build's messages
    int64_t want_idx;  // ValueFromSender afterwards
  };
  const std::string upd = "{type: update, field: got, value_from_sender: v}";
  const std::string counter_v = "      counters: [{name: v}]\n";
  // A missing field leaves different results depending on who lacks it. If an emit_message sender
  // lacks v, the error is reported but the index 3 found on S1 is still stored; if a for_each
  // sender lacks it, the action stays at -1. With for_each senders alone there is no error and no
  // index either.
  const std::vector<Case> cases = {
      {"one sender", upd, Sender("S1", counter_v), "", 3},
      {"a second sender lacks the field", upd,
       Sender("S1", counter_v) + Sender("S2", "      counters: [{name: w}]\n"),
       kVFS + "1 error(s):\n  machine \"R\", message \"ping\": value_from_sender field \"v\" not "
              "found on sender machine \"S2\"",
       3},
      {"only for_each sends", upd, Sender("S1", counter_v, /*for_each=*/true), "", -1},
      {"float into an int field", upd, Sender("S1", "      measures: [{name: v}]\n"),
       kVFS + "1 error(s):\n  machine \"R\", message \"ping\": update value_from_sender reads "
              "float field \"v\" on sender \"S1\" into int field \"got\" and would silently "
              "truncate; widen the target to a float measure",
       -1},
      {"float into a float field", "{type: update, field: gotf, value_from_sender: v}",
       Sender("S1", "      measures: [{name: v}]\n"), "", 3},
      {"float into a dimension field", "{type: update, field: gotd, value_from_sender: v}",
       Sender("S1", "      measures: [{name: v}]\n"), "", 3},
      // Both senders hold v, but at different positions: one stored index would read
      // another field of one of them.
      {"senders hold the field at different positions", upd,
       Sender("S1", counter_v) + Sender("S2", "      counters: [{name: pad}, {name: v}]\n"),
       kVFS + "1 error(s):\n  machine \"R\", message \"ping\": value_from_sender field \"v\" is "
              "field 3 on sender machine \"S1\" but field 4 on sender machine \"S2\"; every "
              "sender of the message must hold it at the same position",
       -1},
      {"senders agree on the position", upd, Sender("S1", counter_v) + Sender("S2", counter_v), "",
       3},
      // A for_each sender is a sender too when the index is read.
      {"a for_each sender lacks the field", upd,
       Sender("S1", counter_v) + Sender("S2", "      counters: [{name: w}]\n", true),
       kVFS + "1 error(s):\n  machine \"R\", message \"ping\": value_from_sender field \"v\" not "
              "found on sender machine \"S2\"",
       -1},
      {"a for_each sender holds it elsewhere", upd,
       Sender("S1", counter_v) + Sender("S2", "      counters: [{name: pad}, {name: v}]\n", true),
       kVFS + "1 error(s):\n  machine \"R\", message \"ping\": value_from_sender field \"v\" is "
              "field 3 on sender machine \"S1\" but field 4 on sender machine \"S2\"; every "
              "sender of the message must hold it at the same position",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = Receiver(c.action, c.senders);
    EXPECT_EQ(Messages(r), c.want);
    // A load that reported errors must still hand back the model here, since the action is
    // inspected in the failing cases too. ASSERT ends the test before HandlerAction would
    // dereference null.
    ASSERT_NE(r.Config, nullptr);
    const model::Action& a = HandlerAction(r);
    EXPECT_EQ(a.ValueFromSender.value(), c.want_idx);
    // The action holds either a position or the field's name: resolving clears Value, while an
    // unresolved action at -1 still carries the authored "v".
    if (c.want_idx >= 0) {
      EXPECT_TRUE(model::IsNone(a.Value));
    } else {
      EXPECT_EQ(a.Value, model::Scalar(std::string("v")));
    }
  }
}

// Slot back expects S1. S2 has identical fields, yet is rejected when it sends by emit_message, so
// the type is compared and not the layout. The same S2 sending by for_each produces no message.
TEST(SourceSenderTest, SendersMustBeTheSlotsType) {
  const std::string set = "{type: set_reference, reference: back, source: sender}";
  const std::string fields = "      counters: [{name: v}]\n";
  EXPECT_EQ(Messages(Receiver(set, Sender("S1", fields))), "");
  EXPECT_EQ(Messages(Receiver(set, Sender("S1", fields) + Sender("S2", fields))),
            "source: sender validation found 1 error(s):\n  machine \"R\", message \"ping\": "
            "source: sender type \"S2\" does not match reference slot \"back\" target type "
            "\"S1\"");
  // Only for_each sends: no sender type to compare.
  EXPECT_EQ(Messages(Receiver(set, Sender("S1", fields) + Sender("S2", fields, true))), "");
}

TEST(HandlerOnlyFieldsTest, EventActionsThatOnlyAHandlerMayCarry) {
  LoadResult r = Load(R"(state_machines:
  A:
    init_state: s
    reference: [{name: to, entity: A}]
    states:
      s:
        events:
          - name: e
            conditions: [{value_from_payload: k, operator: is, value: 1}]
            actions:
              - {type: emit_message, target: sender, message: m}
)");
  // Both faults sit in one event and must arrive in a single error, the condition before the
  // action.
  EXPECT_EQ(Messages(r),
            "handler-only field validation found 2 error(s):\n"
            "  machine \"A\", state \"s\", event \"e\": value_from_payload condition is only "
            "valid in handler conditions\n"
            "  machine \"A\", state \"s\", event \"e\": target: sender is only valid in handler "
            "actions");
}

// Entity type A creates children in one event; C and E both have a slot "owner" to C.
LoadResult Binds(const std::string& actions) {
  // The actions run inside one event of A, so they form one list and share their bound names. C
  // and E are passive and differ only in name, which leaves the type of the bound entity as the
  // deciding factor for slot owner.
  return Load(R"(state_machines:
  A:
    init_state: s
    states:
      s:
        events: [{name: e, actions: [)" +
              actions + R"(]}]
  C:
    init_state: t
    passive: true
    reference: [{name: owner, entity: C}]
    states: {t: {}}
  E:
    init_state: t
    passive: true
    reference: [{name: owner, entity: C}]
    states: {t: {}}
)");
}

TEST(BindingsTest, BoundNamesComeFromEarlierBindsOfTheRightType) {
  // The shared prefix stops right before the quoted name, so each failing case adds just the name
  // and its reason. It also fixes the count at one error.
  const std::string where =
      "binding validation found 1 error(s):\n  machine \"A\", state \"s\", "
      "event \"e\": references[owner]: bound ";
  struct Case {
    const char* name;
    std::string actions, want;
  };
  // Order within the list decides. A name becomes visible only after the action that binds it, so
  // an action cannot refer to its own bind. Binding x again replaces its type: after C and then E,
  // x counts as an E, and a slot expecting C refuses it.
  const std::vector<Case> cases = {
      {"bind then bound",
       "{type: new_entity, entity: C, bind: c1}, "
       "{type: new_entity, entity: E, references: {owner: {bound: c1}}}",
       ""},
      {"bound before its bind",
       "{type: new_entity, entity: E, references: {owner: {bound: c1}}}, "
       "{type: new_entity, entity: C, bind: c1}",
       where + "\"c1\" is not defined by an earlier new_entity bind in this action list"},
      {"its own bind",
       "{type: new_entity, entity: C, bind: c1, references: {owner: {bound: c1}}}, "
       "{type: new_entity, entity: E}",
       where + "\"c1\" is not defined by an earlier new_entity bind in this action list"},
      {"re-bound to another type",
       "{type: new_entity, entity: C, bind: x}, {type: new_entity, entity: E, bind: x}, "
       "{type: new_entity, entity: C, references: {owner: {bound: x}}}",
       where + "\"x\" is a \"E\" but slot expects \"C\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Messages(Binds(c.actions)), c.want);
  }
}

// The sender index on hand-made records: events, state handlers and type handlers send;
// for_each only when asked; an action naming no message is skipped.
TEST(SenderIndexTest, WhoSendsWhat) {
  model::Config cfg;
  // Message indexes point into this list, so 0 means m0 and 1 means m1, while -1 names no message.
  cfg.MessageNames = {"m0", "m1"};
  auto action = [](const char* type, int64_t msg) {
    model::Action a;
    a.SetType(type);
    a.MessageIdx = model::MessageIdx(msg);
    return a;
  };
  auto sm = std::make_shared<model::StateMachine>();
  sm->Name = "A";
  auto st = std::make_shared<model::State>();
  // The second action has index -1 and must be skipped; looking it up would run outside
  // MessageNames.
  st->Events.push_back(
      model::Event{"e", {}, {action("emit_message", 0), action("emit_message", -1)}, {}, {}});
  model::MessagesAccepted g;
  // This handler belongs to the entity type itself and not to a state, and it sends m1 by for_each
  // alone.
  g.Handlers.push_back(model::Handler{"h", {}, {action("for_each", 1)}, {}, false, {}, {}});
  sm->MessagesAccepted.push_back(g);
  sm->States.push_back(st);
  cfg.StateMachines.push_back(sm);
  // By default m1 has no entry at all, not an entry with an empty set. Asking for for_each senders
  // adds it and leaves m0 as it was.
  EXPECT_EQ(buildSenderTypeIndex(cfg), (SenderTypeIndex{{"m0", {"A"}}}));
  EXPECT_EQ(buildSenderTypeIndex(cfg, true), (SenderTypeIndex{{"m0", {"A"}}, {"m1", {"A"}}}));
}

}  // namespace
}  // namespace fen::load
