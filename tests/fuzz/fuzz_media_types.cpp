// The media-type database readers over arbitrary globs2 and mime.types contents.
#include "platform/base/temp_file.h"
#include "platform/media/media_types.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace {

// One file per process, rewritten for each input and removed when the process ends.
velmora::platform::TempFile scratchFile(std::string_view suffix) {
    auto file = velmora::platform::TempFile::Create("velmora-fuzz-", suffix);
    if (!file) {
        std::abort();
    }
    return std::move(*file);
}

void rewrite(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        std::abort();
    }
}

std::string asciiLower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

void lookUp(const velmora::platform::MediaTypeTable& table, std::string_view ext) {
    const std::string type = table.Lookup(ext);
    if (type.starts_with("text/") && asciiLower(type).find("charset") == std::string::npos) {
        std::abort(); // text types always carry a charset
    }
}

void lookUpAll(const velmora::platform::MediaTypeTable& table, std::string_view input) {
    for (std::string_view ext : {".png", ".PNG", ".txt", ".html", ".mp4", ".ogg", "", "."}) {
        lookUp(table, ext);
    }
    // And the first word of the input, as a crafted file might name it.
    lookUp(table, input.substr(0, input.find_first_of(" \t\r\n:")));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const velmora::platform::TempFile globFile = scratchFile(".globs2");
    static const velmora::platform::TempFile mimeTypesFile = scratchFile(".types");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    rewrite(globFile.Path(), input);
    rewrite(mimeTypesFile.Path(), input);

    // A readable glob file wins, so each reader gets a table of its own.
    lookUpAll(velmora::platform::MediaTypeTable::Load({globFile.Path()}, {mimeTypesFile.Path()}),
              input);
    lookUpAll(velmora::platform::MediaTypeTable::Load({}, {mimeTypesFile.Path()}), input);
    return 0;
}
