#include "src/telegram_listener/update_offset.h"

#include <limits>

namespace velmora {

bool UpdateOffset::Accept(std::int64_t id) {
    if (newest_ && id <= *newest_)
        return false;
    newest_ = id;
    return true;
}

std::int64_t UpdateOffset::Next() const {
    if (!newest_ || *newest_ < 0)
        return 0;
    if (*newest_ == std::numeric_limits<std::int64_t>::max())
        return *newest_;
    return *newest_ + 1;
}

} // namespace velmora
