/*
 * Exercises the ownership record through its public accessors and checks exact owner texts and
 * exact error texts. Each test builds one record and applies claims and clears in sequence, so
 * later expectations depend on the entries left by earlier lines. Simple fields, compound fields,
 * the namespace table, the hooks and RDT special cases, and the message helpers are covered in
 * turn.
 */
#include "plexa/pkg/api/owners.h"

#include <gtest/gtest.h>

namespace hullbay::plexa::api {
namespace {

using Owner = std::pair<std::string, bool>;

// Folds a result into one string so that success and failure are compared the same way: "" means
// the claim went through, anything else is the error text.
std::string Err(const Result<void>& r) { return r ? "" : r.error().Text(); }

// Containers c1 and c2 share one record here, and the state of MemLimit and CPUShares in c1 is
// carried from step to step.
TEST(PlexaOwnersTest, SimpleClaimsAndClears) {
  v1alpha1::OwningPlugins o;
  // First claim wins; the same plug-in again conflicts with itself.
  EXPECT_EQ(Err(ClaimMemLimit(&o, "c1", "10-a")), "");
  EXPECT_EQ(MemLimitOwner(&o, "c1"), Owner("10-a", true));
  // The text ends in a blank because a simple field has no qualifier to follow the field name.
  EXPECT_EQ(Err(ClaimMemLimit(&o, "c1", "10-a")), "plugins \"10-a\" and \"10-a\" both tried to set MemLimit ");
  EXPECT_EQ(Err(ClaimMemLimit(&o, "c1", "20-b")), "plugins \"20-b\" and \"10-a\" both tried to set MemLimit ");
  // Both refused claims must have left the first holder in place.
  EXPECT_EQ(MemLimitOwner(&o, "c1"), Owner("10-a", true));
  // Another container is another record.
  EXPECT_EQ(Err(ClaimMemLimit(&o, "c2", "20-b")), "");

  // A clear is recorded with the mark; the clearer may claim again, others
  // conflict with it and its name shows without the mark.
  ClearCPUShares(&o, "c1", "10-a");
  EXPECT_EQ(CPUSharesOwner(&o, "c1"), Owner("-10-a", true));
  EXPECT_EQ(Err(ClaimCPUShares(&o, "c1", "20-b")), "plugins \"20-b\" and \"10-a\" both tried to set CPUShares ");
  EXPECT_EQ(Err(ClaimCPUShares(&o, "c1", "10-a")), "");
  // The successful claim replaced "-10-a", so the mark is gone and the field counts as set again.
  EXPECT_EQ(CPUSharesOwner(&o, "c1"), Owner("10-a", true));
  // A clear overwrites whoever held the field.
  ClearMemLimit(&o, "c1", "30-c");
  // The holder is now "-30-c", so 10-a, which set the limit first, has become the one refused.
  EXPECT_EQ(Err(ClaimMemLimit(&o, "c1", "10-a")), "plugins \"10-a\" and \"30-c\" both tried to set MemLimit ");

  // The stem differs from the value name in the accessors, not the text.
  EXPECT_EQ(Err(ClaimLinuxScheduler(&o, "c1", "10-a")), "");
  EXPECT_EQ(Err(ClaimLinuxScheduler(&o, "c1", "20-b")), "plugins \"20-b\" and \"10-a\" both tried to set LinuxSched ");
  EXPECT_EQ(Err(ClaimIOPriority(&o, "c1", "10-a")), "");
  EXPECT_EQ(Err(ClaimIOPriority(&o, "c1", "20-b")), "plugins \"20-b\" and \"10-a\" both tried to set IoPriority ");

  // Queries create nothing.
  EXPECT_EQ(MemLimitOwner(&o, "nobody"), Owner("", false));
  // Would be 1 if the query reached the container through the map's inserting operator.
  EXPECT_EQ(o.owners().count("nobody"), 0u);
  EXPECT_EQ(MemLimitOwner(static_cast<const v1alpha1::FieldOwners*>(nullptr)), Owner("", false));

  // An entry that is present but empty still conflicts.
  v1alpha1::FieldOwners fo;
  (*fo.mutable_simple())[Key(v1alpha1::PidsLimit)] = "";
  EXPECT_EQ(Err(ClaimPidsLimit(&fo, "10-a")), "plugins \"10-a\" and \"\" both tried to set PidsLimit ");
  // Also shows that the refused claim did not fill in the empty entry, and that the flag reports
  // presence, not a non-empty text.
  EXPECT_EQ(PidsLimitOwner(&fo), Owner("", true));
  // A mark that is just "-" names the empty plug-in.
  (*fo.mutable_simple())[Key(v1alpha1::Args)] = "-";
  // Removing the mark leaves "", which equals the claiming identity, so the claim is taken as
  // coming from the one that cleared.
  EXPECT_EQ(Err(ClaimArgs(&fo, "")), "");
}

// Ownership here is per key, so two plug-ins can share a field as long as their keys differ.
TEST(PlexaOwnersTest, CompoundClaimsAndClears) {
  v1alpha1::OwningPlugins o;
  EXPECT_EQ(Err(ClaimAnnotation(&o, "c1", "io.x/a", "10-a")), "");
  ASSERT_EQ(o.owners().count("c1"), 1u);
  // The key table is filed under the field's number, the same Key() that simple fields use in
  // their own map.
  EXPECT_EQ(o.owners().at("c1").compound().count(Key(v1alpha1::Annotations)), 1u);
  // Different keys of one field belong to different plug-ins.
  EXPECT_EQ(Err(ClaimAnnotation(&o, "c1", "io.x/b", "20-b")), "");
  EXPECT_EQ(Err(ClaimAnnotation(&o, "c1", "io.x/a", "20-b")),
            "plugins \"20-b\" and \"10-a\" both tried to set Annotations io.x/a");
  // Q clears P's key; P then conflicts with Q.
  ClearAnnotation(&o, "c1", "io.x/a", "20-b");
  EXPECT_EQ(AnnotationOwner(&o, "c1", "io.x/a"), Owner("-20-b", true));
  EXPECT_EQ(Err(ClaimAnnotation(&o, "c1", "io.x/a", "10-a")),
            "plugins \"10-a\" and \"20-b\" both tried to set Annotations io.x/a");
  // 20-b may claim because the mark on the key is its own; the key thus passes from 10-a to 20-b
  // by a clear followed by a claim.
  EXPECT_EQ(Err(ClaimAnnotation(&o, "c1", "io.x/a", "20-b")), "");

  // The exact pointer type picks the overload that takes a container ID out of the two each name
  // has. Annotation is left out of the rows since the steps above cover it.
  struct Case {
    Result<void> (*claim)(v1alpha1::OwningPlugins*, std::string_view, std::string_view, std::string_view);
    const char* key;
    const char* text;
  } cases[] = {
      {ClaimMount, "/data", "Mounts /data"},
      {ClaimDevice, "/dev/fuse", "Devices /dev/fuse"},
      {ClaimCdiDevice, "vendor.com/gpu=0", "CdiDevices vendor.com/gpu=0"},
      {ClaimEnv, "PATH", "Env PATH"},
      {ClaimHugepageLimit, "2MB", "HugepageLimits 2MB"},
      {ClaimCgroupsUnified, "memory.high", "CgroupsUnified memory.high"},
      {ClaimRlimit, "RLIMIT_NOFILE", "Rlimits RLIMIT_NOFILE"},
      {ClaimNamespace, "network", "Namespace network"},
      {ClaimSysctl, "net.ipv4.ip_forward", "Sysctl net.ipv4.ip_forward"},
      {ClaimLinuxNetDevice, "eth1", "LinuxNetDevices eth1"},
  };
  // All rows use container c2, which also shows that the tables of different fields do not mix.
  // The streamed text names the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(Err(c.claim(&o, "c2", c.key, "10-a")), "") << c.text;
    EXPECT_EQ(Err(c.claim(&o, "c2", c.key, "20-b")), std::string("plugins \"20-b\" and \"10-a\" both tried to set ") + c.text);
  }
  // Here c2 exists but has no Annotations table, whereas c9 below has no record at all; the answer
  // is the same.
  EXPECT_EQ(AnnotationOwner(&o, "c2", "none"), Owner("", false));
  EXPECT_EQ(AnnotationOwner(&o, "c9", "none"), Owner("", false));
  EXPECT_EQ(EnvOwner(static_cast<const v1alpha1::FieldOwners*>(nullptr), "x"), Owner("", false));
}

// Walks through the ways to get nullptr, then checks what a real table looks like.
TEST(PlexaOwnersTest, NamespaceOwnersIsTheRecordsOwnTable) {
  v1alpha1::OwningPlugins o;
  EXPECT_EQ(NamespaceOwners(&o, "c1"), nullptr);
  EXPECT_EQ(Err(ClaimMemLimit(&o, "c1", "10-a")), "");
  // The MemLimit claim created the container's record, so this nullptr comes from the missing
  // Namespace table and not from a missing container.
  EXPECT_EQ(NamespaceOwners(&o, "c1"), nullptr);
  EXPECT_EQ(Err(ClaimNamespace(&o, "c1", "network", "10-a")), "");
  const auto* t = NamespaceOwners(&o, "c1");
  ASSERT_NE(t, nullptr);
  // Compares addresses, not contents: a copy with equal entries would fail.
  EXPECT_EQ(t, &o.owners().at("c1").compound().at(Key(v1alpha1::Namespace)).owners());
  EXPECT_EQ(t->at("network"), "10-a");
}

// Hooks and RDT share container c1 but use different fields, so the two halves do not affect each
// other.
TEST(PlexaOwnersTest, HooksAndRdt) {
  v1alpha1::OwningPlugins o;
  EXPECT_EQ(HooksOwner(&o, "c1"), Owner("", false));
  EXPECT_EQ(Err(ClaimHooks(&o, "c1", "10-a")), "");
  EXPECT_EQ(Err(ClaimHooks(&o, "c1", "20-b")), "");
  EXPECT_EQ(HooksOwner(&o, "c1"), Owner("10-a,20-b", true));
  ClearHooks(&o, "c1", "30-c");
  EXPECT_EQ(Err(ClaimHooks(&o, "c1", "10-a")), "");
  // The clear wiped "10-a,20-b" down to "-30-c", and the following claim was appended to the mark
  // without a conflict.
  EXPECT_EQ(HooksOwner(&o, "c1"), Owner("-30-c,10-a", true));

  EXPECT_EQ(Err(ClaimRdtClass(&o, "c1", "20-b")), "");
  ClearRdt(&o, "c1", "10-a");
  // None of the three fields had an owner before ClearRdt; the marks it stored let 10-a claim and
  // make 20-b fail below.
  EXPECT_EQ(Err(ClaimRdtSchemata(&o, "c1", "10-a")), "");
  EXPECT_EQ(Err(ClaimRdtClosID(&o, "c1", "20-b")), "plugins \"20-b\" and \"10-a\" both tried to set RdtClosID ");
  EXPECT_EQ(Err(ClaimRdtEnableMonitoring(&o, "c1", "20-b")),
            "plugins \"20-b\" and \"10-a\" both tried to set RdtEnableMonitoring ");
  // Still held by 20-b although 10-a cleared the other RDT fields.
  EXPECT_EQ(RdtClassOwner(&o, "c1"), Owner("20-b", true));
  ClearRdt(&o, "c2", "10-a");  // creates the container's record
  EXPECT_EQ(RdtClosIDOwner(&o, "c2"), Owner("-10-a", true));
}

TEST(PlexaOwnersTest, QualifyAndConflictTexts) {
  EXPECT_EQ(Qualify(v1alpha1::MemLimit), "MemLimit ");
  EXPECT_EQ(Qualify(v1alpha1::Annotations, {"k"}), "Annotations k");
  EXPECT_EQ(Qualify(v1alpha1::Mounts, {"a", "b"}), "Mounts a b");
  // A number without a named field is printed as the number, followed by the usual blank.
  EXPECT_EQ(Qualify(static_cast<Field>(77)), "77 ");
  // The quote and the newline in the identities come out escaped, while the qualifier X stays
  // bare.
  EXPECT_EQ(Conflict(v1alpha1::Env, "a\"b", "c\n", {"X"}).Text(),
            "plugins \"a\\\"b\" and \"c\\n\" both tried to set Env X");
}

}  // namespace
}  // namespace hullbay::plexa::api
