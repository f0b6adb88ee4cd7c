#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

// Discord takes at most this many files in one post.
inline constexpr std::size_t kMaxFilesPerPost = 10;

// How many of the files, in order, go in each post: Discord counts its upload limit over all
// the files of one post, so a post takes the next file while their sum stays within limit and
// it holds fewer than maxFiles; a file alone past the limit still gets a post of its own (Discord
// is the judge). Empty for no files. Pure.
std::vector<std::size_t> UploadBatches(const std::vector<std::uint64_t>& sizes, std::uint64_t limit,
                                       std::size_t maxFiles = kMaxFilesPerPost);

} // namespace velmora
