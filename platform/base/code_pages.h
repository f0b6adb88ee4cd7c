#pragma once

namespace velmora::platform {

// Drops this program's own code pages from its resident set (madvise MADV_DONTNEED on its
// executable segments): once start-up is done most of them are not run again, and those that
// are come back from the page cache at their next use. Libraries are left alone. Safe to call
// once start-up has ended; never fails (nothing happens where the call is refused).
void ReleaseCodePages();

} // namespace velmora::platform
