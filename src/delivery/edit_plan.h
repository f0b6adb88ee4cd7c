#pragma once

#include "src/delivery/text_split.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// How the posts of an edited message change so that they read as a new relay of the new text
// would: split again, the first pieces go into the posts there are (in order), pieces beyond
// them are posted after, and posts beyond the new pieces are deleted.
struct EditPlan {
    std::vector<std::string> Edited; // new content of posts 0 .. Edited.size() - 1
    std::vector<std::string> Added;  // posted after the last post, in order
    std::size_t DropFrom = 0;        // posts from this index on are deleted
};

// content split as SplitText splits it (limit in measure, the first headLength bytes kept
// whole, at most maxPieces) over `posts` existing posts.
EditPlan planEdit(std::string_view content, std::size_t headLength, std::size_t limit,
                  TextMeasure measure, std::size_t maxPieces, std::size_t posts);
// The same over pieces split already (markdown, say, which has a split of its own).
EditPlan planPieces(std::vector<std::string> pieces, std::size_t posts);

} // namespace velmora
