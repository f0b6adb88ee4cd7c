#include "platform/media/media_types.h"

#include <array>
#include <cstddef>
#include <fstream>
#include <utility>

namespace velmora::platform {
namespace {

struct BuiltIn {
    std::string_view ext;
    std::string_view type;
};

constexpr std::array<BuiltIn, 16> kBuiltIns = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

constexpr std::array<std::string_view, 2> kHostGlobFiles = {
    "/usr/local/share/mime/globs2",
    "/usr/share/mime/globs2",
};

constexpr std::array<std::string_view, 4> kHostMimeTypesFiles = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = asciiLower(c);
    }
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool hasCharsetParameter(std::string_view type) {
    std::size_t semicolon = type.find(';');
    while (semicolon != std::string_view::npos) {
        const std::size_t next = type.find(';', semicolon + 1);
        std::string_view param = type.substr(semicolon + 1, next - semicolon - 1);
        if (asciiLower(trimBlanks(param.substr(0, param.find('=')))) == "charset") {
            return true;
        }
        semicolon = next;
    }
    return false;
}

// Text types without a declared charset are taken as UTF-8, like the built-in entries.
std::string withDefaultCharset(std::string type) {
    if (type.starts_with("text/") && !hasCharsetParameter(type)) {
        type += "; charset=utf-8";
    }
    return type;
}

std::vector<std::string_view> split(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos) {
            return fields;
        }
        start = end + 1;
    }
}

std::vector<std::string_view> splitWhitespace(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = line.find_first_not_of(" \t\v\f\r", pos);
        if (start == std::string_view::npos) {
            return fields;
        }
        const std::size_t end = line.find_first_of(" \t\v\f\r", start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos) {
            return fields;
        }
        pos = end;
    }
}

bool readLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) {
        return false;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

} // namespace

MediaTypeTable::MediaTypeTable() {
    for (const BuiltIn& entry : kBuiltIns) {
        replace(std::string(entry.ext), std::string(entry.type));
    }
}

MediaTypeTable MediaTypeTable::LoadFromHost() {
    return Load(std::vector<std::string>(kHostGlobFiles.begin(), kHostGlobFiles.end()),
                std::vector<std::string>(kHostMimeTypesFiles.begin(), kHostMimeTypesFiles.end()));
}

MediaTypeTable MediaTypeTable::Load(const std::vector<std::string>& globFiles,
                                    const std::vector<std::string>& mimeTypesFiles) {
    MediaTypeTable table;
    for (const std::string& path : globFiles) {
        if (table.readGlobFile(path)) {
            return table;
        }
    }
    // The mime.types files are only a fallback for hosts without shared-mime-info.
    for (const std::string& path : mimeTypesFiles) {
        table.readMimeTypesFile(path);
    }
    return table;
}

std::string MediaTypeTable::Lookup(std::string_view ext) const {
    if (auto it = exact_.find(std::string(ext)); it != exact_.end()) {
        return it->second;
    }
    if (auto it = lower_.find(asciiLower(ext)); it != lower_.end()) {
        return it->second;
    }
    return {};
}

void MediaTypeTable::add(const std::string& ext, const std::string& type) {
    if (exact_.contains(ext)) {
        return;
    }
    std::string resolved = withDefaultCharset(type);
    lower_.try_emplace(asciiLower(ext), resolved);
    exact_.emplace(ext, std::move(resolved));
}

void MediaTypeTable::replace(const std::string& ext, const std::string& type) {
    std::string resolved = withDefaultCharset(type);
    lower_.insert_or_assign(asciiLower(ext), resolved);
    exact_.insert_or_assign(ext, std::move(resolved));
}

// shared-mime-info's globs2: "weight:type:glob[:flags...]", highest weight first. Only plain
// "*.ext" globs map to an extension; patterns with wildcards or classes are left out.
bool MediaTypeTable::readGlobFile(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) {
        return false;
    }
    std::string line;
    while (readLine(in, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::vector<std::string_view> fields = split(line, ':');
        if (fields.size() < 3) {
            continue;
        }
        const std::string_view type = fields[1];
        const std::string_view glob = fields[2];
        if (type.empty() || glob.size() < 3 || !glob.starts_with("*.")) {
            continue;
        }
        const std::string_view ext = glob.substr(1);
        if (ext.find_first_of("?*[") != std::string_view::npos) {
            continue;
        }
        add(std::string(ext), std::string(type));
    }
    return true;
}

// mime.types: "type ext1 ext2 ..." with '#' starting a comment.
void MediaTypeTable::readMimeTypesFile(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) {
        return;
    }
    std::string line;
    while (readLine(in, line)) {
        const std::vector<std::string_view> fields = splitWhitespace(line);
        if (fields.size() < 2 || fields[0].front() == '#') {
            continue;
        }
        const std::string type(fields[0]);
        for (std::size_t i = 1; i < fields.size() && fields[i].front() != '#'; ++i) {
            replace("." + std::string(fields[i]), type);
        }
    }
}

} // namespace velmora::platform
