#include <gtest/gtest.h>
TEST(EditorTest, Placeholder) {}
