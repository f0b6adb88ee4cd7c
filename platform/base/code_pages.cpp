#include "platform/base/code_pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace velmora::platform {
namespace {

// The program itself comes first; the libraries follow, so one call is enough.
int releaseProgram(dl_phdr_info* info, size_t, void*) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X) || (segment.p_flags & PF_W))
            continue;
        // Whole pages inside the segment only: its first and last may share a page with
        // another segment.
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        const std::uintptr_t begin = (start + page - 1) / page * page;
        const std::uintptr_t end = (start + segment.p_memsz) / page * page;
        // An address the loader reported, made a pointer again for the system call.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        auto* first = reinterpret_cast<void*>(begin);
        if (end > begin)
            (void)::madvise(first, end - begin, MADV_DONTNEED);
    }
    return 1;
}

} // namespace

void ReleaseCodePages() {
    (void)::dl_iterate_phdr(releaseProgram, nullptr);
}

} // namespace velmora::platform
