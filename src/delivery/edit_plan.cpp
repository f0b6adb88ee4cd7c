/*
 * Matches the new pieces of an edited message to its existing posts by index, after splitting the
 * text where that is not done yet.
 */
#include "src/delivery/edit_plan.h"

#include <algorithm>

namespace velmora {

EditPlan planEdit(std::string_view content, std::size_t headLength, std::size_t limit,
                  TextMeasure measure, std::size_t maxPieces, std::size_t posts) {
    return planPieces(SplitText(content, limit, measure, headLength, maxPieces), posts);
}

EditPlan planPieces(std::vector<std::string> pieces, std::size_t posts) {
    EditPlan plan;
    // With 3 posts and 2 pieces, two are edited and the post at index 2 is dropped; with 1 post
    // and 3 pieces, one is edited and two are added.
    const std::size_t kept = std::min(posts, pieces.size());
    plan.Edited.assign(std::make_move_iterator(pieces.begin()),
                       std::make_move_iterator(pieces.begin() + static_cast<long>(kept)));
    plan.Added.assign(std::make_move_iterator(pieces.begin() + static_cast<long>(kept)),
                      std::make_move_iterator(pieces.end()));
    plan.DropFrom = kept;
    return plan;
}

} // namespace velmora
