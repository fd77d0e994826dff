/*
 * Checks that options fill the records they are applied to, and that parsed filter expressions
 * match an Info through its adaptor.
 */
#include "core/content/content.h"

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::content {
namespace {

TEST(ContentTest, OptionsFillTheirRecords) {
  WriterOpts wo;
  oci::Descriptor desc;
  desc.Digest = digest::FromBytes("x");
  desc.Size = 1;
  desc.MediaType = "application/octet-stream";
  HB_ASSERT_OK(WithRef("r1")(wo));
  HB_ASSERT_OK(WithDescriptor(desc)(wo));
  EXPECT_EQ(wo.Ref, "r1");
  EXPECT_EQ(wo.Desc, desc);
  Info info;
  HB_ASSERT_OK(WithLabels({{"a", "b"}})(info));
  EXPECT_EQ(info.Labels, (Labels{{"a", "b"}}));
  EXPECT_EQ(ErrWriterReset().Text(), "writer has been reset");
}

TEST(ContentTest, AdaptInfoThroughFilters) {
  Info info;
  info.Digest = digest::FromBytes("x");
  info.Size = 1;
  info.Labels = {{"a.b", "x"}, {"c", "y"}};
  // Has the same digest but no labels, so the digest filter matches both records while the label
  // filters fail on this one.
  Info bare;
  bare.Digest = info.Digest;
  // Size is 1 in the first record, yet neither size filter matches it, because the adaptor reports
  // that path as absent. The quoted and unquoted forms of a.b reach the same label.
  struct Case {
    std::string filter;
    bool info_matches;
    bool bare_matches;
  } cases[] = {
      {"labels.a.b==x", true, false},
      {"labels.\"a.b\"==x", true, false},
      {"labels.c", true, false},
      {"labels.c==z", false, false},
      {"digest==" + info.Digest.String(), true, true},
      {"size==1", false, false},
      {"size", false, false},
      {"other", false, false},
  };
  for (const auto& c : cases) {
    auto f = filters::Parse(c.filter);
    HB_ASSERT_OK(f) << c.filter;
    EXPECT_EQ((*f)->Match(AdaptInfo(info)), c.info_matches) << c.filter;
    EXPECT_EQ((*f)->Match(AdaptInfo(bare)), c.bare_matches) << c.filter;
  }
}

}  // namespace
}  // namespace hullbay::content
