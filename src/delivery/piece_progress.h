#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace velmora {

// Which pieces of one relay went, across the sends that make it (a text first, then its files;
// a post with files, then the rest of its text). The sends number the pieces in the order they
// would post them, skip those delivered before (read back from the state file after a restart),
// and report each one accepted, which the relay records before its next piece goes: a restart,
// a stop or a repeat goes on with the next piece, and only the piece in flight at a crash can
// arrive twice.
class PieceProgress {
public:
    // Called with how many pieces went, before the next one is sent (not after the last, so a
    // relay of one piece records nothing).
    using Record = std::function<void(std::size_t delivered)>;

    explicit PieceProgress(std::size_t delivered = 0, Record record = {})
        : delivered_(delivered), record_(std::move(record)) {}

    // The next piece's turn: false when it was delivered before, so it is skipped.
    bool Take() {
        if (next_ < delivered_) {
            ++next_;
            return false;
        }
        if (unrecorded_ && record_)
            record_(delivered_);
        unrecorded_ = false;
        ++next_;
        return true;
    }
    // The piece last taken was accepted.
    void Accepted() {
        delivered_ = next_;
        unrecorded_ = true;
    }
    std::size_t Delivered() const { return delivered_; }
    // Where the numbering stands, and back there: a send made again whole after none of its
    // pieces went (a webhook found again) numbers them as before.
    std::size_t Mark() const { return next_; }
    void Resume(std::size_t mark) { next_ = mark; }

private:
    std::size_t delivered_;
    std::size_t next_ = 0;
    bool unrecorded_ = false;
    Record record_;
};

// For a send given no progress: every piece is its own.
inline bool takePiece(PieceProgress* progress) {
    return progress == nullptr || progress->Take();
}
inline void pieceAccepted(PieceProgress* progress) {
    if (progress != nullptr)
        progress->Accepted();
}

} // namespace velmora
