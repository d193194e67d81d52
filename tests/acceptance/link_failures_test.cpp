// `fen FILE` on the linkers' and the planner's failures, row by row: the loader's issues are
// compared whole, in order, with their lines; what validation adds after them is its own.
// The valid cases print the success line and only the planner's log records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

// The messages of the "[reference]" issues of a failed compile, in order, without the
// "  - [reference] " in front; log records are left out.
std::vector<std::string> ReferenceIssues(const std::string& err) {
  std::string body;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    if (!line.starts_with("time=")) body += line + "\n";
    start = end + 1;
  }
  std::vector<std::string> out;
  const std::string mark = "  - [";
  size_t at = body.find(mark);
  while (at != std::string::npos) {
    size_t next = body.find("\n" + mark, at);
    size_t stop = next;
    if (stop == std::string::npos) stop = body.find("\nError: compile failed", at);
    std::string issue = body.substr(at + mark.size(), stop - at - mark.size());
    if (issue.starts_with("reference] ")) out.push_back(issue.substr(11));
    at = next == std::string::npos ? next : next + 1;
  }
  return out;
}

TEST(LinkFailuresTest, EachRowItsTextAndLine) {
  struct Case {
    std::string file;
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      // Pass 2 compares a third collection of the same child with the first; an unresolved
      // collection costs every collection action that uses it one more finding. count takes any
      // target field; sum folds float into int only with a finding.
      {"collections.yaml",
       {"line 12: collections \"a\" and \"b\" on machine \"Cart\" both target child type \"Item\"; "
        "a child type may map to at most one collection slot per parent",
        "line 12: collections \"a\" and \"c\" on machine \"Cart\" both target child type \"Item\"; "
        "a child type may map to at most one collection slot per parent",
        "line 12: collection \"d\" on machine \"Cart\": entity type \"Ghost\" not found",
        "line 12: collection \"e\" on machine \"Cart\": missing entity type",
        "line 27: machine \"Cart\", state \"s\", event \"go\": collection \"d\" on machine "
        "\"Cart\" has unresolved child type",
        "line 27: machine \"Cart\", state \"s\", event \"go\": collection \"d\" on machine "
        "\"Cart\" has unresolved child type",
        "line 27: machine \"Cart\", state \"s\", event \"go\": aggregate references unknown "
        "collection \"zz\" on machine \"Cart\"",
        "line 27: machine \"Cart\", state \"s\", event \"go\": aggregate sum folds float "
        "child_field \"w\" on \"Item\" into int target field \"total\" on \"Cart\"; widen the "
        "target to a float measure to avoid silent truncation",
        "line 27: machine \"Cart\", state \"s\", event \"go\": aggregate sum on machine \"Cart\" "
        "requires a child_field",
        "line 27: machine \"Cart\", state \"s\", event \"go\": aggregate child_field \"nope\" not "
        "found on child type \"Item\"",
        "line 27: machine \"Cart\", state \"s\", event \"go\": aggregate min requires a numeric "
        "child_field, but \"tag\" on \"Item\" is not int/float",
        "line 27: machine \"Cart\", state \"s\", event \"go\": aggregate min requires a numeric "
        "target field, but \"label\" on \"Cart\" is not int/float"}},
      // A match_field only the target has is the acting type's finding alone; one neither has is
      // two. An unknown entity skips match_field and match_state.
      {"set_reference.yaml",
       {"line 18: set_reference match_field \"zone\" not found on machine 'Order' in state 'open'",
        "line 18: set_reference match_field \"nowhere\" not found on machine 'Order' in state "
        "'open'",
        "line 18: set_reference match_field \"nowhere\" not found on target machine 'Courier' in "
        "state 'open' of machine 'Order'",
        "line 18: set_reference match_state \"busy\" not found on target machine 'Courier' in "
        "state 'open' of machine 'Order'",
        "line 18: set_reference references unknown reference slot \"driver\" in state 'open' of "
        "machine 'Order'",
        "line 18: set_reference references unknown entity type \"Ghost\" in state 'open' of "
        "machine 'Order'"}},
      // An unknown entity skips the state; every bad references entry is one finding, "sender"
      // included in an event.
      {"new_entity_references.yaml",
       {"line 22: new_entity references unknown machine 'Ghost' in state 's' of machine 'Parent'",
        "line 22: new_entity references unknown state 'nowhere' on machine 'Child' in state 's' of "
        "machine 'Parent'",
        "line 22: machine \"Parent\", state \"s\", event \"a\": references[fifth]: match_field "
        "\"zz\" not found on machine \"Parent\"",
        "line 22: machine \"Parent\", state \"s\", event \"a\": references[fourth]: unknown entity "
        "type \"Ghost\"",
        "line 22: machine \"Parent\", state \"s\", event \"a\": references[other]: unknown "
        "reference \"nope\" on machine \"Parent\"",
        "line 22: machine \"Parent\", state \"s\", event \"a\": references[parent]: source "
        "\"sender\" is only valid in handler actions",
        "line 22: machine \"Parent\", state \"s\", event \"a\": references[seventh]: unknown "
        "reference slot on target machine \"Child\"",
        "line 22: machine \"Parent\", state \"s\", event \"a\": references[sixth]: match_state "
        "\"q\" not found on machine \"Parent\"",
        "line 22: machine \"Parent\", state \"s\", event \"a\": references[third]: must specify "
        "source, entity, bound, or a string shorthand"}},
      // Two handlers fail to link: one text each, counted 2.
      {"handler_links.yaml",
       {"converting handlers: handler conversion found 2 error(s):\n  machine \"A\", state \"s\", "
        "message \"ping\", handler \"a\": transition references unknown state \"nope\"\n  machine "
        "\"A\", state \"s\", message \"ping\", handler \"a\": set_reference references unknown "
        "reference slot \"nope2\"\n  machine \"A\", state \"s\", message \"ping\", handler \"a\": "
        "set_reference references unknown entity type \"Ghost\"\n  machine \"A\", state \"s\", "
        "message \"ping\", handler \"b\": set_reference match_field \"f\" not found on machine "
        "\"A\"\n  machine \"A\", state \"s\", message \"ping\", handler \"b\": set_reference "
        "match_field \"f\" not found on target machine \"A\"\n  machine \"A\", state \"s\", "
        "message \"ping\", handler \"b\": references block on new_entity with unknown entity "
        "type"}},
      // A null group and a null handler are refused at their positions; the failing list loses its
      // good group too.
      {"null_group.yaml",
       {"converting handlers: handler conversion found 2 error(s):\n  machine \"A\", "
        "messages_accepted[1]: message name is required\n  machine \"A\", state \"s\", message "
        "\"n\", handler[1]: handler name is required"}},
      // Each path problem is one message; the first problem of an action ends its checks.
      {"paths.yaml",
       {"linking path expressions: path expression linking found 10 error(s):\n  machine "
        "\"Order\", state \"s\", event \"e\", condition on \"self..name\": path expression "
        "\"self..name\": reference slot \"\" not found on machine \"Order\"\n  machine \"Order\", "
        "state \"s\", event \"e\", condition on \"self.customer.friend.nope\": path expression "
        "\"self.customer.friend.nope\": terminal \"nope\" is not a field or reference slot on "
        "machine \"Customer\"\n  machine \"Order\", state \"s\", event \"e\", condition on "
        "\"self.customer.friend\": conditions cannot target reference slots\n  machine \"Order\", "
        "state \"s\", event \"e\", condition on \"self.customer.tier\": taxonomy \"tier\" has no "
        "value \"mid\" (path \"self.customer.tier\")\n  machine \"Order\", state \"s\", event "
        "\"e\", condition on \"self.customer.city\": dimension field in path "
        "\"self.customer.city\" supports only is/is_not, not \"atLeast\"\n  machine \"Order\", "
        "state \"s\", event \"e\", update action on \"self.customer.friend\": update action cannot "
        "target a reference slot\n  machine \"Order\", state \"s\", event \"e\", set_reference "
        "action on \"self.customer.visits\": set_reference path must resolve to a reference slot, "
        "not a field\n  machine \"Order\", state \"s\", event \"e\", update action on "
        "\"self.customer.city\": operator \"subtract\" is not valid for dimension field (indirect "
        "path)\n  machine \"Order\", state \"s\", event \"e\", update action on "
        "\"self.customer.visits\": update writes float literal 1.5 into int field "
        "\"self.customer.visits\" and would silently truncate; use an int literal or widen the "
        "field to a float measure\n  machine \"Order\", state \"s\", event \"e\", set_reference "
        "value \"self.customer.visits\": value path must resolve to a reference slot"}},
      {"passive_seed.yaml",
       {"passive machine \"Ghost\" cannot be a seed root (passive entities are created by a "
        "parent, not seeded)"}},
      // Nothing between the quotes for an empty or absent init_state.
      {"empty_init_state.yaml",
       {"line 4: InitState '' not found in states for StateMachine 'A'",
        "line 7: InitState '' not found in states for StateMachine 'B'"}},
      // With no unresolved names, the collected phases are one issue, one line per failed phase.
      {"collected_phases.yaml",
       {"linking path expressions: path expression linking found 1 error(s):\n  machine \"A\", "
        "state \"s\", event \"e\", condition on \"self.me.zz\": path expression \"self.me.zz\": "
        "terminal \"zz\" is not a field or reference slot on machine \"A\"\nconverting handlers: "
        "handler conversion found 1 error(s):\n  machine \"A\", state \"s\", message \"m\", "
        "handler \"h\": transition references unknown state \"q\"\nlinking handler path "
        "expressions: handler path expression linking found 1 error(s):\n  machine \"A\", state "
        "\"s\", message \"m\", handler \"h\", condition on \"self.me.yy\": path expression "
        "\"self.me.yy\": terminal \"yy\" is not a field or reference slot on machine "
        "\"A\"\nconverting scheduling: scheduling.clock: unknown value \"tock\" (valid: tick, "
        "event)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/links/" + c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReferenceIssues(r.err), c.issues);
    EXPECT_NE(r.err.find("\nError: compile failed: "), std::string::npos) << r.err;
  }
}

// Valid scenarios: slots resolved by casing (a Unicode first letter upper-cased, a spaced
// name), anchors and merge keys in reference lists and handlers, a type that spawns itself
// (a seed, no cycle), and types that message each other (a warning, not an error).
TEST(LinkFailuresTest, ValidScenariosCompile) {
  struct Case {
    std::string file;
    std::vector<std::string> logs;  // each record's text after its time stamp
  };
  const Case cases[] = {
      // Invoice's slots join all four types in one partition: no record.
      {"casing_unicode.yaml", {}},
      {"anchors.yaml", {}},
      {"self_spawn.yaml", {}},
      {"message_cycle.yaml",
       {"level=WARN msg=\"message cycle detected (handled at runtime by cascade guard)\" "
        "config=t cycle=\"A -> B -> A\"",
        "level=INFO msg=\"parallel execution plan: independent machines detected\" config=t "
        "independent=\"[C D]\" partitions=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/links/" + c.file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
    std::vector<std::string> logs;
    size_t start = 0;
    while (start < r.err.size()) {
      size_t end = r.err.find('\n', start);
      if (end == std::string::npos) end = r.err.size();
      const std::string line = r.err.substr(start, end - start);
      const size_t space = line.find(' ');
      logs.push_back(
          line.starts_with("time=") && space != std::string::npos ? line.substr(space + 1) : line);
      start = end + 1;
    }
    EXPECT_EQ(logs, c.logs);
  }
}

}  // namespace
}  // namespace fen::acceptance
