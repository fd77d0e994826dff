/*
 * Checks the display names, the text form of masks and the bit operations, with most weight on the
 * edges: numbers without a name, numbers without a bit, and event 32 in the sign bit.
 */
#include "plexa/pkg/api/event.h"

#include <gtest/gtest.h>

namespace hullbay::plexa::api {
namespace {

// Makes events from numbers that the schema does not name, such as 15 or -1.
Event E(int n) { return static_cast<Event>(n); }

TEST(PlexaEventTest, PrettyNames) {
  struct Case {
    int event;
    const char* name;
  } cases[] = {
      {0, "unknown(0)"},          {1, "RunPodSandbox"},      {2, "StopPodSandbox"},
      {3, "RemovePodSandbox"},    {4, "CreateContainer"},    {5, "PostCreateContainer"},
      {6, "StartContainer"},      {7, "PostStartContainer"}, {8, "UpdateContainer"},
      {9, "PostUpdateContainer"}, {10, "StopContainer"},     {11, "RemoveContainer"},
      {12, "UpdatePodSandbox"},   {13, "PostUpdatePodSandbox"}, {14, "ValidateContainerAdjustment"},
      {15, "unknown(15)"},        {-1, "unknown(-1)"},       {1000, "unknown(1000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrettyName(E(c.event)), c.name) << c.event;
  // Catches a name added to the table without a case above.
  EXPECT_EQ(EventDisplayNames().size(), 14u);
}

TEST(PlexaEventTest, MaskTexts) {
  struct Case {
    int32_t mask;
    const char* text;
  } cases[] = {
      {0, ""},
      {0x3fff,
       "RunPodSandbox,StopPodSandbox,RemovePodSandbox,CreateContainer,PostCreateContainer,StartContainer,"
       "PostStartContainer,UpdateContainer,PostUpdateContainer,StopContainer,RemoveContainer,UpdatePodSandbox,"
       "PostUpdatePodSandbox,ValidateContainerAdjustment"},
      {0x4000, "unknown(15)"},
      {0x8000, "unknown(0x8000)"},
      {0x10001, "RunPodSandbox,unknown(0x10000)"},
      {0x6001, "RunPodSandbox,ValidateContainerAdjustment,unknown(15)"},
      {0x28, "CreateContainer,StartContainer"},
      {static_cast<int32_t>(0x80000001u), "RunPodSandbox,unknown(0x80000000)"},
  };
  // In 0x6001 bits 0, 13 and 14 are set, hence events 1, 14 and 15; 0x8000 lies above LAST and
  // comes out as leftover hex.
  for (const auto& c : cases) {
    EventMask m(c.mask);
    EXPECT_EQ(m.PrettyString(), c.text) << std::hex << c.mask;
    EXPECT_EQ(m.bits(), c.mask) << "PrettyString changed the mask";
  }
  EXPECT_EQ(AllEventsMask.bits(), 0x3fff);
}

TEST(PlexaEventTest, SetClearIsSet) {
  EventMask m;
  // Event 4 is bit 3 (0x8) and event 6 is bit 5 (0x20), together 0x28.
  EXPECT_EQ(m.Set({v1alpha1::CREATE_CONTAINER, v1alpha1::START_CONTAINER}).bits(), 0x28);
  EXPECT_EQ(m.Clear({v1alpha1::START_CONTAINER}).bits(), 0x8);
  EXPECT_TRUE(m.IsSet(v1alpha1::CREATE_CONTAINER));
  EXPECT_FALSE(m.IsSet(v1alpha1::START_CONTAINER));
  // No bit: numbers outside 1..32 change nothing and are never set.
  for (int n : {0, 33, 64, 65, -1, -32, 1 << 30}) {
    // Starting from a mask with bits set shows a stray clear as well as a stray set.
    EventMask x(0x1234);
    EXPECT_EQ(x.Set({E(n)}).bits(), 0x1234) << n;
    EXPECT_EQ(x.Clear({E(n)}).bits(), 0x1234) << n;
    EXPECT_FALSE(x.IsSet(E(n))) << n;
  }
  EventMask top;
  // Event 32 is bit 31, so the stored int32 turns negative.
  EXPECT_EQ(top.Set({E(32)}).bits(), static_cast<int32_t>(0x80000000u));
  EXPECT_TRUE(top.IsSet(E(32)));
  EXPECT_EQ(top.Clear({E(32)}).bits(), 0);
  // An empty list must leave the mask as it was.
  EXPECT_EQ(EventMask(7).Set({}).bits(), 7);
  EXPECT_EQ(EventMask(7).Clear({}).bits(), 7);
}

}  // namespace
}  // namespace hullbay::plexa::api
