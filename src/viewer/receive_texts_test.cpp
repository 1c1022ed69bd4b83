/*
 * Checks the title texts at their edges: where humanbytes switches units, how title_number rounds
 * and strips zeros, and the order in which the template is filled.
 */
#include "viewer/receive_texts.h"

#include <gtest/gtest.h>

namespace kv::viewer {
namespace {

TEST(Humanbytes, EachRangeAndItsBoundaries) {
  // The unit is chosen on the unrounded value, so 1048575 bytes is 1023.999 KB and prints as
  // 1024.00 KB. Past TB no larger unit follows.
  const std::pair<double, const char*> cases[] = {
      {512, "512.0 Bytes"},          {1, "1.0 Byte"},
      {0, "0.0 Bytes"},              {2, "2.0 Bytes"},
      {1023, "1023.0 Bytes"},        {1024, "1.00 KB"},
      {1536, "1.50 KB"},             {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},          {1024.0 * 1024 * 1024 * 2.5, "2.50 GB"},
      {1024.0 * 1024 * 1024 * 1024, "1.00 TB"}, {1024.0 * 1024 * 1024 * 1024 * 3000, "3000.00 TB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(humanbytes(bytes), text) << bytes;
}

TEST(TitleNumbers, RoundedToTwoDecimalsWithoutTrailingZeros) {
  // 0.105 is stored slightly below 0.105, so it rounds to 0.10 and prints as 0.1. 1.999 rounds up
  // to 2.00 and prints as 2.0.
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"}, {0.123, "0.12"}, {2.0, "2.0"}, {0.0, "0.0"}, {1.999, "2.0"}, {0.105, "0.1"}, {12.3456, "12.35"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(title_number(value), text) << value;
}

TEST(TitleNumbers, AverageBeforeAnyFrameAndAfter) {
  EXPECT_EQ(average_text(0, 12.0), "(Average: --/sec)");
  EXPECT_EQ(average_text(5, 0.0), "(Average: --/sec)");
  EXPECT_EQ(average_text(10, 4.0), "(Average: 2.5/sec)");
  EXPECT_EQ(average_text(1, 3.0), "(Average: 0.33/sec)");
}

TEST(TitleNumbers, ReceiveTitleFillsTheTemplateInOrder) {
  // The expected strings are the untranslated template.
  EXPECT_EQ(receive_title(0, 512, 0.5, average_text(0, 1.0)),
            "Kestrelview: Get frame n\u00b0 0 - 512.0 Bytes - 0.5sec - (Average: --/sec)");
  EXPECT_EQ(receive_title(40, 1536, 2, average_text(40, 20)),
            "Kestrelview: Get frame n\u00b0 40 - 1.50 KB - 2.0sec - (Average: 2.0/sec)");
}

}  // namespace
}  // namespace kv::viewer
