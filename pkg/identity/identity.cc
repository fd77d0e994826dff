#include "pkg/identity/identity.h"

namespace hullbay::identity {

digest::Digest ChainID(std::span<const digest::Digest> diff_ids) {
  if (diff_ids.empty()) return digest::Digest();
  digest::Digest chain = diff_ids[0];
  for (size_t i = 1; i < diff_ids.size(); i++) {
    chain = digest::FromString(chain.String() + " " + diff_ids[i].String());
  }
  return chain;
}

}  // namespace hullbay::identity
