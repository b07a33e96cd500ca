#include "util/compact_list.h"

#include <string>

namespace util {

// The lists the Jellyfin records hold.
template class CompactList<std::string>;

} // namespace util
