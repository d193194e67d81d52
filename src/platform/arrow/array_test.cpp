/*
 * Exercises the builders, the validator, dictionary and batch construction, and the pool's
 * accounting. Arrays are mostly made through builders and then read back or passed to
 * ValidateArrayData; the refusal tests damage a good array or combine parts that do not fit, and
 * match on the error text. Several tests go on using a builder after Finish, so they also depend
 * on it starting again from empty.
 */
#include <gtest/gtest.h>

#include "platform/arrow/builder.h"

namespace fen::arrow {
namespace {

TEST(Builders, ValidityAppearsOnlyWithTheFirstNull) {
  Int64Builder b;
  b.AppendValues(std::vector<int64_t>{1, 2, 3});
  auto all_valid = b.Finish();
  EXPECT_EQ(all_valid->null_count(), 0);
  EXPECT_EQ(all_valid->data()->buffers[0], nullptr);

  // The builder starts again at slot 0. The null at slot 1 creates the bitmap, which has to mark
  // slot 0 as valid after the fact.
  b.Append(7);
  b.AppendNull();
  std::vector<int64_t> vals = {8, 9};
  bool valid[] = {false, true};
  // The 8 is marked invalid, so the slots are 7, null, null, 9, and the null count is 2.
  b.AppendValues(vals, valid);
  auto a = b.Finish();
  ASSERT_EQ(a->length(), 4);
  EXPECT_EQ(a->null_count(), 2);
  EXPECT_TRUE(a->IsValid(0));
  EXPECT_TRUE(a->IsNull(1));
  EXPECT_TRUE(a->IsNull(2));
  EXPECT_EQ(a->Value(3), 9);
  EXPECT_TRUE(ValidateArrayData(*a->data()));
}

TEST(Builders, StringsBoolsListsAndStructs) {
  StringBuilder s;
  ASSERT_TRUE(s.Append("grüße"));
  s.AppendNull();
  ASSERT_TRUE(s.Append(""));
  auto sa = *s.Finish();
  EXPECT_EQ(sa->Value(0), "grüße");
  EXPECT_TRUE(sa->IsNull(1));
  EXPECT_EQ(sa->Value(2), "");

  BooleanBuilder bb;
  for (int i = 0; i < 10; ++i) bb.Append(i % 3 == 0);
  auto ba = bb.Finish();
  // Bits 0, 3, 6 and 9 are set; slots 8 and 9 lie in the second byte of the packed values.
  EXPECT_TRUE(ba->Value(9));
  EXPECT_FALSE(ba->Value(8));

  auto item = Struct({MakeField("machine", Int32(), false), MakeField("row", Int32(), false)});
  auto list = MakeBuilder(List(item));
  auto* lb = static_cast<ListBuilder*>(list.get());
  auto* sb = static_cast<StructBuilder*>(lb->values());
  // Append opens a list at the child's current length, and the items added afterwards belong to
  // it. The offsets end up as 0, 2, 2, 2.
  ASSERT_TRUE(lb->Append());
  for (int k = 0; k < 2; ++k) {
    sb->Append();
    static_cast<Int32Builder*>(sb->member(0))->Append(k);
    static_cast<Int32Builder*>(sb->member(1))->Append(10 + k);
  }
  lb->AppendNull();
  ASSERT_TRUE(lb->Append());  // empty list
  auto la = std::static_pointer_cast<ListArray>(*list->FinishArray());
  ASSERT_EQ(la->length(), 3);
  EXPECT_EQ(la->value_length(0), 2);
  EXPECT_TRUE(la->IsNull(1));
  EXPECT_EQ(la->value_length(2), 0);
  auto items = std::static_pointer_cast<StructArray>(la->values());
  // The second items are machine 1 and row 11.
  EXPECT_EQ(std::static_pointer_cast<Int32Array>(items->field(1))->Value(1), 11);
  EXPECT_TRUE(ValidateArrayData(*la->data()));

  // A struct whose members were not filled for every slot is refused.
  auto st = MakeBuilder(item);
  // Adds a slot to the struct while both members still have 0 values.
  static_cast<StructBuilder*>(st.get())->Append();
  EXPECT_FALSE(st->FinishData());
}

TEST(Builders, DictionaryArraysCheckTheirIndices) {
  StringBuilder vb;
  ASSERT_TRUE(vb.Append("a"));
  ASSERT_TRUE(vb.Append("b"));
  auto dict = *vb.Finish();
  Int32Builder ib;
  ib.Append(1);
  ib.AppendNull();
  ib.Append(0);
  auto ok = DictionaryArray::Make(Dictionary(Int32(), Utf8()), ib.Finish(), dict);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->dictionary()->Value((*ok)->GetIndex(0)), "b");
  // Finish emptied the index builder, so this array holds just the index 2, the first one outside
  // a dictionary of two.
  ib.Append(2);
  auto bad = DictionaryArray::Make(Dictionary(Int32(), Utf8()), ib.Finish(), dict);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("outside a dictionary of 2"), std::string::npos);

  StringDictionaryBuilder memo;
  ASSERT_TRUE(memo.Append("x"));
  ASSERT_TRUE(memo.Append("y"));
  ASSERT_TRUE(memo.Append("x"));
  auto m = std::static_pointer_cast<DictionaryArray>(*memo.FinishArray());
  // The repeated "x" reuses index 0, so three appends give the indices 0, 1, 0 and two dictionary
  // values.
  EXPECT_EQ(m->dictionary()->length(), 2);
  EXPECT_EQ(m->GetIndex(2), 0);
}

TEST(Validate, RefusesInconsistentArrays) {
  // Two strings with offsets 0, 3, 5 over 5 bytes of text and no bitmap; the cases below are
  // worked out from these numbers.
  auto strings = [] {
    StringBuilder b;
    (void)b.Append("abc");
    (void)b.Append("de");
    return (*b.Finish())->data();
  };
  struct Case {
    const char* name;
    void (*damage)(ArrayData*);
    const char* want;
  };
  // On a little-endian machine, byte 8 is the low byte of the last offset, turning 5 into 99, and
  // byte 4 turns the middle offset 3 into 9, so the 5 after it is a decrease. A length of 5 needs
  // 24 bytes of offsets where there are 12.
  const Case cases[] = {
      {"offsets past the data", [](ArrayData* d) { d->buffers[1]->mutable_data()[8] = 99; },
       "past the 5 available"},
      {"decreasing offsets", [](ArrayData* d) { d->buffers[1]->mutable_data()[4] = 9; },
       "offsets decrease"},
      {"null count without bitmap", [](ArrayData* d) { d->null_count = 1; }, "validity bitmap"},
      {"length past the offsets", [](ArrayData* d) { d->length = 5; }, "offsets buffer has"},
  };
  for (const Case& c : cases) {
    // Copying the struct lets a case change length or null_count without touching the source
    // array.
    auto d = std::make_shared<ArrayData>(*strings());
    // Own copies of the buffers, so the damage stays local.
    d->buffers[1] =
        Buffer::Copy({d->buffers[1]->data(), static_cast<size_t>(d->buffers[1]->size())});
    c.damage(d.get());
    auto st = ValidateArrayData(*d);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << st.error().Message();
  }
}

TEST(RecordBatch, ChecksColumnsAgainstTheSchema) {
  auto schema = std::make_shared<Schema>(std::vector<FieldPtr>{MakeField("a", Int64(), false)});
  Int64Builder b;
  b.Append(1);
  auto col = b.Finish();
  EXPECT_TRUE(RecordBatch::Make(schema, 1, {col}));
  auto wrong_len = RecordBatch::Make(schema, 2, {col});
  ASSERT_FALSE(wrong_len);
  EXPECT_EQ(wrong_len.error().Message(), "arrow: column \"a\" has 1 rows, batch has 2");
  Int32Builder i;
  i.Append(1);
  auto wrong_type = RecordBatch::Make(schema, 1, {i.Finish()});
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().Message(), "arrow: column \"a\" is int32, schema says int64");
}

TEST(MemoryPool, BuffersReturnTheirMemory) {
  int64_t before = DefaultMemoryPool()->bytes_allocated();
  {
    // The text comes to 9000 bytes, so the buffers are reallocated several times. Builder and
    // array both die at the closing brace, so the count returns to its start only if each block is
    // freed with the size it was allocated with.
    StringBuilder b;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.Append("some text"));
    auto a = *b.Finish();
    EXPECT_GT(DefaultMemoryPool()->bytes_allocated(), before);
  }
  EXPECT_EQ(DefaultMemoryPool()->bytes_allocated(), before);
}

}  // namespace
}  // namespace fen::arrow
