/*
 * Keeps, per container, who set or removed a field, and turns a second claim into an error. A
 * claim on a container goes through ForContainer, which creates the record, then to ClaimSimple or
 * ClaimCompound, where Competitor decides from the stored owner text. Queries go through
 * FindContainer and const look-ups, so asking leaves the record unchanged. Clears skip the
 * decision and overwrite the entry with a marked identity, which later claims then read. The
 * macros at the end stamp out the public accessors over these helpers; OciHooks is written by hand
 * because its claims append.
 */
#include "plexa/pkg/api/owners.h"

#include <fmt/format.h>

#include <optional>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::plexa::api {

namespace {

using v1alpha1::FieldOwners;
using v1alpha1::OwningPlugins;
using Owner = std::pair<std::string, bool>;

// The leading '-' is what Competitor later strips: "10-a" is stored as "-10-a", and the dash
// inside the identity is left alone.
std::string Marked(std::string_view plugin) { return "-" + std::string(plugin); }

// The competing owner of an entry that `plugin` may not take over, or
// nullopt when the plug-in may store itself there.
std::optional<std::string_view> Competitor(const std::string& entry, std::string_view plugin) {
  // Only the first byte is tested, so "10-a" counts as set and "-10-a" as removed. For "-10-a",
  // plug-in 10-a gets nullopt and may store itself, while 20-b gets "10-a" back. The result is a
  // view into `entry`, so it has to be used before the entry is assigned.
  if (!entry.empty() && entry.front() == '-') {
    std::string_view removed = std::string_view(entry).substr(1);
    if (removed == plugin) return std::nullopt;
    return removed;
  }
  // An empty entry also lands here and yields an engaged optional holding "", which callers treat
  // as a conflict; absence is for the caller to test beforehand.
  return std::string_view(entry);
}

// The records' maps look string keys up by view: no key is copied but the
// one an insertion stores.
FieldOwners* ForContainer(OwningPlugins* o, std::string_view id) { return &(*o->mutable_owners())[id]; }

// The const counterpart of ForContainer: a miss gives nullptr instead of a new entry, and
// SimpleOwner and CompoundOwner turn that nullptr into ("", false).
const FieldOwners* FindContainer(const OwningPlugins* o, std::string_view id) {
  if (o == nullptr) return nullptr;
  auto it = o->owners().find(id);
  return it == o->owners().end() ? nullptr : &it->second;
}

// Both steps insert what is missing, so calling this is a write even when the caller only wants to
// look. CompoundOwner therefore goes through `compound().find` instead.
google::protobuf::Map<std::string, std::string>* KeyTable(FieldOwners* o, Field f) {
  return (*o->mutable_compound())[Key(f)].mutable_owners();
}

Result<void> ClaimSimple(FieldOwners* o, Field f, std::string_view plugin) {
  // Has to come before the store: on a conflict it returns the error and the holder's entry stays.
  // Where the plug-in had removed the field itself, the store replaces "-10-a" with "10-a" and so
  // drops the mark.
  HB_CHECK(IsSimpleConflict(o, f, plugin));
  (*o->mutable_simple())[Key(f)] = std::string(plugin);
  return {};
}

Owner SimpleOwner(const FieldOwners* o, Field f) {
  if (o == nullptr) return {"", false};
  auto it = o->simple().find(Key(f));
  // The flag tells a missing entry from a stored empty text, which comes back as ("", true).
  if (it == o->simple().end()) return {"", false};
  return {it->second, true};
}

// No conflict test, so the previous holder is lost: after 30-c clears a field of 10-a the entry is
// "-30-c", and a new claim by 10-a conflicts with 30-c.
void ClearSimple(FieldOwners* o, Field f, std::string_view plugin) { (*o->mutable_simple())[Key(f)] = Marked(plugin); }

Result<void> ClaimCompound(FieldOwners* o, Field f, std::string_view key, std::string_view plugin) {
  // IsCompoundConflict's test, with one look-up for the test and the store.
  auto* table = KeyTable(o, f);
  if (auto it = table->find(key); it != table->end()) {
    // The error text is built while `other` still points into the entry; the assignment below
    // would change the bytes it views.
    if (auto other = Competitor(it->second, plugin)) return Fail(Conflict(f, plugin, *other, {key}));
    it->second.assign(plugin);
    return {};
  }
  (*table)[key].assign(plugin);
  return {};
}

Owner CompoundOwner(const FieldOwners* o, Field f, std::string_view key) {
  if (o == nullptr) return {"", false};
  auto table = o->compound().find(Key(f));
  // Two separate misses are possible, no table for the field and no element in the table, and both
  // give the same answer as a null record.
  if (table == o->compound().end()) return {"", false};
  auto it = table->second.owners().find(key);
  if (it == table->second.owners().end()) return {"", false};
  return {it->second, true};
}

void ClearCompound(FieldOwners* o, Field f, std::string_view key, std::string_view plugin) {
  (*KeyTable(o, f))[key] = Marked(plugin);
}

}  // namespace

std::string Qualify(Field f, std::initializer_list<std::string_view> qualifiers) {
  std::string out = EnumString(f);
  out += ' ';
  // Empty for the first qualifier and a blank afterwards, because the blank after the field name
  // is already written: Mounts with "a" and "b" gives "Mounts a b".
  const char* sep = "";
  for (std::string_view q : qualifiers) {
    out += sep;
    out += q;
    sep = " ";
  }
  return out;
}

Error Conflict(Field f, std::string_view plugin, std::string_view other,
               std::initializer_list<std::string_view> qualifiers) {
  // The claimant comes first and the holder second. Both are quoted and escaped, while the
  // qualifiers are inserted as they are.
  return Error::New(fmt::format("plugins {} and {} both tried to set {}", gofmt::Quote(plugin), gofmt::Quote(other),
                                Qualify(f, qualifiers)));
}

// Success means the plug-in may store itself, either because there is no entry or because the
// entry is its own removal mark. `o` is dereferenced at once and must not be null, unlike in the
// queries.
Result<void> IsSimpleConflict(const FieldOwners* o, Field f, std::string_view plugin) {
  auto it = o->simple().find(Key(f));
  if (it == o->simple().end()) return {};
  if (auto other = Competitor(it->second, plugin)) return Fail(Conflict(f, plugin, *other));
  return {};
}

Result<void> IsCompoundConflict(FieldOwners* o, Field f, std::string_view key, std::string_view plugin) {
  // The insertion done by KeyTable is why the record is taken as non-const here, though the owner
  // texts are not changed.
  auto* table = KeyTable(o, f);
  auto it = table->find(key);
  if (it == table->end()) return {};
  if (auto other = Competitor(it->second, plugin)) return Fail(Conflict(f, plugin, *other, {key}));
  return {};
}

// Competitor is not consulted, so holders accumulate: 10-a then 20-b gives "10-a,20-b", and a
// plug-in claiming twice is listed twice. After a clear by 30-c the mark stays in front, and a
// claim by 10-a gives "-30-c,10-a".
Result<void> ClaimHooks(FieldOwners* o, std::string_view plugin) {
  auto& simple = *o->mutable_simple();
  auto it = simple.find(Key(v1alpha1::OciHooks));
  if (it == simple.end()) {
    simple[Key(v1alpha1::OciHooks)] = std::string(plugin);
  } else {
    it->second += ',';
    it->second += plugin;
  }
  return {};
}
Owner HooksOwner(const FieldOwners* o) { return SimpleOwner(o, v1alpha1::OciHooks); }
void ClearHooks(FieldOwners* o, std::string_view plugin) { ClearSimple(o, v1alpha1::OciHooks, plugin); }
Result<void> ClaimHooks(OwningPlugins* o, std::string_view id, std::string_view plugin) {
  return ClaimHooks(ForContainer(o, id), plugin);
}
Owner HooksOwner(const OwningPlugins* o, std::string_view id) { return HooksOwner(FindContainer(o, id)); }
// Replaces the whole joined text with one mark, so the plug-ins listed before are no longer
// recorded.
void ClearHooks(OwningPlugins* o, std::string_view id, std::string_view plugin) {
  ClearHooks(ForContainer(o, id), plugin);
}

// Each of the three entries is overwritten whoever held it; afterwards only `plugin` can claim
// them.
void ClearRdt(FieldOwners* o, std::string_view plugin) {
  for (Field f : {v1alpha1::RdtClosID, v1alpha1::RdtSchemata, v1alpha1::RdtEnableMonitoring}) {
    ClearSimple(o, f, plugin);
  }
}
void ClearRdt(OwningPlugins* o, std::string_view id, std::string_view plugin) { ClearRdt(ForContainer(o, id), plugin); }

const google::protobuf::Map<std::string, std::string>* NamespaceOwners(const OwningPlugins* o, std::string_view id) {
  const FieldOwners* fo = FindContainer(o, id);
  // A container that has claims on other fields but none on Namespace passes this test and is
  // caught by the table look-up below. A table that exists but is empty, as IsCompoundConflict can
  // leave it, is returned as a non-null empty map.
  if (fo == nullptr) return nullptr;
  auto it = fo->compound().find(Key(v1alpha1::Namespace));
  if (it == fo->compound().end()) return nullptr;
  return &it->second.owners();
}

// F selects the field number and the name in the error text, S only the function names: the row
// (LinuxSched, LinuxScheduler, SIMPLE) defines ClaimLinuxScheduler, which stores under LinuxSched.
// The signatures must match those the header declares from the same table.
#define PLEXA_OWNER_DEF_SIMPLE(F, S)                                                                         \
  Result<void> Claim##S(FieldOwners* o, std::string_view plugin) { return ClaimSimple(o, v1alpha1::F, plugin); } \
  Owner S##Owner(const FieldOwners* o) { return SimpleOwner(o, v1alpha1::F); }                               \
  void Clear##S(FieldOwners* o, std::string_view plugin) { ClearSimple(o, v1alpha1::F, plugin); }            \
  Result<void> Claim##S(OwningPlugins* o, std::string_view id, std::string_view plugin) {                    \
    return ClaimSimple(ForContainer(o, id), v1alpha1::F, plugin);                                            \
  }                                                                                                          \
  Owner S##Owner(const OwningPlugins* o, std::string_view id) {                                              \
    return SimpleOwner(FindContainer(o, id), v1alpha1::F);                                                   \
  }                                                                                                          \
  void Clear##S(OwningPlugins* o, std::string_view id, std::string_view plugin) {                            \
    ClearSimple(ForContainer(o, id), v1alpha1::F, plugin);                                                   \
  }
// Identifier, key and plug-in are all string views, so the compiler does not notice swapped
// arguments; the order is container, key, plug-in throughout.
#define PLEXA_OWNER_DEF_COMPOUND(F, S)                                                                       \
  Result<void> Claim##S(FieldOwners* o, std::string_view key, std::string_view plugin) {                     \
    return ClaimCompound(o, v1alpha1::F, key, plugin);                                                       \
  }                                                                                                          \
  Owner S##Owner(const FieldOwners* o, std::string_view key) { return CompoundOwner(o, v1alpha1::F, key); }  \
  void Clear##S(FieldOwners* o, std::string_view key, std::string_view plugin) {                             \
    ClearCompound(o, v1alpha1::F, key, plugin);                                                              \
  }                                                                                                          \
  Result<void> Claim##S(OwningPlugins* o, std::string_view id, std::string_view key, std::string_view plugin) { \
    return ClaimCompound(ForContainer(o, id), v1alpha1::F, key, plugin);                                     \
  }                                                                                                          \
  Owner S##Owner(const OwningPlugins* o, std::string_view id, std::string_view key) {                        \
    return CompoundOwner(FindContainer(o, id), v1alpha1::F, key);                                            \
  }                                                                                                          \
  void Clear##S(OwningPlugins* o, std::string_view id, std::string_view key, std::string_view plugin) {      \
    ClearCompound(ForContainer(o, id), v1alpha1::F, key, plugin);                                            \
  }
// Pastes the third column of the row onto the macro name, so a KIND other than SIMPLE or COMPOUND
// does not compile.
#define PLEXA_OWNER_DEF(F, S, KIND) PLEXA_OWNER_DEF_##KIND(F, S)
// Expands every row into its six functions. The header expands the same list for the declarations,
// so a new row gets both.
PLEXA_OWNED_FIELDS(PLEXA_OWNER_DEF)

}  // namespace hullbay::plexa::api
