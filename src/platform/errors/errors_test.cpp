/*
 * Pins down how error handles behave when nil, wrapped, joined and searched. The tests build short
 * chains with Errorf, Typed and Join and walk them with Unwrap, Is and As, checking both the
 * message text and which causes can still be reached. The two sentinels are shared by the tests
 * and are const.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/text.h"

namespace fen {
namespace {

const Error ErrNotReady = NewError("not ready");
const Error ErrClosed = NewError("closed");

// Typed calls Error() once, before it moves the record into the handle, so the message is fixed
// from then on.
struct MismatchError {
  int want = 0;
  int got = 0;
  std::string Error() const {
    return Sprintf("format version mismatch: want %d, got %d", want, got);
  }
};

struct OtherError {
  std::string Error() const { return "other"; }
};

TEST(Errors, NilAndBasics) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.Message(), "<nil>");
  EXPECT_TRUE(nil.Causes().empty());
  EXPECT_TRUE(Is(nil, Error()));
  EXPECT_FALSE(Is(nil, ErrNotReady));
  EXPECT_FALSE(Is(ErrNotReady, Error()));
  EXPECT_EQ(As<MismatchError>(nil), nullptr);
  EXPECT_TRUE(Unwrap(nil).IsNil());

  // Identity, not text, decides Is.
  Error same_text = NewError("not ready");
  EXPECT_EQ(same_text.Message(), ErrNotReady.Message());
  EXPECT_FALSE(Is(same_text, ErrNotReady));

  // Fail gives a std::unexpected<Error>, which converts to a Result of any value type, here Status
  // and below Result<int>.
  Status s = Fail(ErrNotReady);
  EXPECT_TRUE(Is(ErrOf(s), ErrNotReady));
  EXPECT_TRUE(ErrOf(Status(Ok())).IsNil());
  Result<int> r = Fail("bad");
  EXPECT_EQ(ErrOf(r).Message(), "bad");
}

TEST(Errors, WrapChainsThroughErrorf) {
  Error base = Error::Typed(MismatchError{2, 1});
  Error mid = Errorf("checkpoint: reading manifest: %w", base);
  Error top = Errorf("new experiment: %w", mid);
  EXPECT_EQ(top.Message(),
            "new experiment: checkpoint: reading manifest: format version mismatch: want 2, got 1");

  // Unwrap peels off one level at a time. SameAs shows that the handle given to %w is itself kept,
  // not a new error with equal text.
  EXPECT_TRUE(Unwrap(top).SameAs(mid));
  EXPECT_TRUE(Unwrap(mid).SameAs(base));
  EXPECT_TRUE(Unwrap(base).IsNil());
  EXPECT_TRUE(Is(top, base));
  EXPECT_TRUE(Is(top, top));
  // The search goes from a wrapper down to its causes, never from a cause up to what wraps it.
  EXPECT_FALSE(Is(base, top));

  const MismatchError* m = As<MismatchError>(top);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->want, 2);
  EXPECT_EQ(m->got, 1);
  EXPECT_EQ(As<OtherError>(top), nullptr);

  // %v flattens: the text is kept but nothing is wrapped.
  Error flat = Errorf("context: %v", base);
  EXPECT_EQ(flat.Message(), "context: format version mismatch: want 2, got 1");
  EXPECT_FALSE(Is(flat, base));
  EXPECT_EQ(As<MismatchError>(flat), nullptr);

  // A typed record may itself wrap a cause.
  Error typed_wrap = Error::Typed(OtherError{}, {ErrClosed});
  EXPECT_TRUE(Is(Errorf("x: %w", typed_wrap), ErrClosed));
}

TEST(Errors, MultipleWrapsAndJoin) {
  Error two = Errorf("%w and %w", ErrNotReady, ErrClosed);
  EXPECT_EQ(two.Message(), "not ready and closed");
  EXPECT_EQ(two.Causes().size(), 2u);
  EXPECT_TRUE(Unwrap(two).IsNil());  // several causes: no single one
  EXPECT_TRUE(Is(two, ErrNotReady));
  EXPECT_TRUE(Is(two, ErrClosed));

  // The same argument named twice by index is wrapped once, in argument order.
  Error dup = Errorf("%[2]w %[1]w %[2]w", ErrNotReady, ErrClosed);
  EXPECT_EQ(dup.Message(), "closed not ready closed");
  ASSERT_EQ(dup.Causes().size(), 2u);
  EXPECT_TRUE(dup.Causes()[0].SameAs(ErrNotReady));
  EXPECT_TRUE(dup.Causes()[1].SameAs(ErrClosed));

  // %w of a nil error or of a non-error wraps nothing.
  EXPECT_TRUE(Errorf("x: %w", Error()).Causes().empty());
  EXPECT_TRUE(Errorf("x: %w", 1).Causes().empty());

  Error typed = Error::Typed(MismatchError{3, 4});
  Error joined = Join({Error(), Errorf("first: %w", ErrNotReady), Error(), typed});
  // The nil entries leave no blank lines: Join adds a separator only once an earlier error has
  // been kept.
  EXPECT_EQ(joined.Message(), "first: not ready\nformat version mismatch: want 3, got 4");
  EXPECT_TRUE(Is(joined, ErrNotReady));
  EXPECT_FALSE(Is(joined, ErrClosed));
  ASSERT_NE(As<MismatchError>(joined), nullptr);
  EXPECT_EQ(As<MismatchError>(joined)->got, 4);
  EXPECT_TRUE(Unwrap(joined).IsNil());
  EXPECT_TRUE(Join({}).IsNil());
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());

  // A join wrapped again keeps every member reachable.
  Error outer = Errorf("linkReferences found %d error(s):\n  %w", 2, joined);
  EXPECT_TRUE(Is(outer, ErrNotReady));
  EXPECT_NE(As<MismatchError>(outer), nullptr);
  EXPECT_TRUE(Unwrap(outer).SameAs(joined));
}

TEST(Errors, FirstTypedRecordWinsDepthFirst) {
  Error inner = Error::Typed(MismatchError{1, 1});
  Error outer = Error::Typed(MismatchError{9, 9}, {inner});
  // A node's own record is tested before its causes, so 9 hides the 1 beneath it.
  EXPECT_EQ(As<MismatchError>(Errorf("%w", outer))->want, 9);
  Error both = Join({Errorf("a: %w", inner), outer});
  // The first branch is searched to its end before the second is looked at. The "a:" wrap has no
  // record of its own but leads to inner, so the deeper 1 is found before the 9 of outer.
  EXPECT_EQ(As<MismatchError>(both)->want, 1);
}

}  // namespace
}  // namespace fen
