#include "platform/media/media_types.h"

#include "platform/base/unique_fd.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <functional>
#include <numeric>
#include <optional>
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

// The whole file, or nullopt when it cannot be opened. A read error ends the text early, as
// the end of the file would. Plain read(2): C++ streams would set up locales we never use.
std::optional<std::string> readFile(const std::string& path) {
    UniqueFd fd = OpenForReading(path);
    if (!fd) {
        return std::nullopt;
    }
    std::string text;
    struct stat info {};
    if (::fstat(fd.Get(), &info) == 0 && info.st_size > 0) {
        text.reserve(static_cast<std::size_t>(info.st_size)); // no regrowth garbage
    }
    char chunk[16384];
    while (true) {
        const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// Calls each(line) for every line, without its line feed and a carriage return before it.
template <typename Each> void forEachLine(std::string_view text, Each each) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        each(line);
        if (end == std::string_view::npos) {
            return;
        }
        text.remove_prefix(end + 1);
    }
}

} // namespace

// Views into the built-ins or into a file's text, which Load keeps until the table is built.
struct MediaTypeTable::Registration {
    std::string_view Ext;
    std::string_view Type; // as registered; the charset is added when the table is built
    bool Replaces;         // a built-in or mime.types entry; otherwise a glob entry
};

MediaTypeTable MediaTypeTable::LoadFromHost() {
    return Load(std::vector<std::string>(kHostGlobFiles.begin(), kHostGlobFiles.end()),
                std::vector<std::string>(kHostMimeTypesFiles.begin(), kHostMimeTypesFiles.end()));
}

MediaTypeTable MediaTypeTable::Load(const std::vector<std::string>& globFiles,
                                    const std::vector<std::string>& mimeTypesFiles) {
    std::deque<std::string> texts; // a deque: the views into them must stay valid
    std::vector<Registration> registrations;
    registrations.reserve(kBuiltIns.size());
    for (const BuiltIn& entry : kBuiltIns) {
        registrations.push_back({entry.ext, entry.type, true});
    }
    bool haveGlobs = false;
    for (const std::string& path : globFiles) {
        if (readGlobFile(path, texts, registrations)) {
            haveGlobs = true;
            break;
        }
    }
    // The mime.types files are only a fallback for hosts without shared-mime-info.
    if (!haveGlobs) {
        for (const std::string& path : mimeTypesFiles) {
            readMimeTypesFile(path, texts, registrations);
        }
    }
    MediaTypeTable table;
    table.resolve(registrations);
    return table;
}

std::string MediaTypeTable::Lookup(std::string_view ext) const {
    auto find = [](const std::vector<Entry>& entries, std::string_view key) -> const Entry* {
        auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const Entry& e, std::string_view k) { return e.Ext < k; });
        return it != entries.end() && it->Ext == key ? &*it : nullptr;
    };
    if (const Entry* entry = find(exact_, ext)) {
        return types_[entry->Type];
    }
    if (const Entry* entry = find(lower_, asciiLower(ext))) {
        return types_[entry->Type];
    }
    return {};
}

namespace {

// ASCII case-insensitive order, the order of the lower-case forms.
bool lowerLess(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(asciiLower(x)) <
               static_cast<unsigned char>(asciiLower(y));
    });
}

bool lowerEqual(std::string_view a, std::string_view b) {
    return !lowerLess(a, b) && !lowerLess(b, a);
}

} // namespace

// Replays the registrations in order: a glob entry only adds an extension that is not there
// yet (and then its lower-case form, unless taken), a replacing entry overwrites both. So per
// key the last replacing registration wins, and without one the first adding one. The table
// lives as long as the process, so it is built without per-entry allocations to spare.
void MediaTypeTable::resolve(const std::vector<Registration>& registrations) {
    const std::size_t count = registrations.size();
    std::vector<std::uint32_t> typeOf(count);
    {
        std::vector<std::size_t> byType(count);
        std::iota(byType.begin(), byType.end(), std::size_t{0});
        std::stable_sort(byType.begin(), byType.end(), [&](std::size_t a, std::size_t b) {
            return registrations[a].Type < registrations[b].Type;
        });
        std::size_t distinct = 0;
        for (std::size_t i = 0; i < count; ++i) {
            distinct +=
                i == 0 || registrations[byType[i]].Type != registrations[byType[i - 1]].Type;
        }
        types_.reserve(distinct);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view type = registrations[byType[i]].Type;
            if (i == 0 || type != registrations[byType[i - 1]].Type) {
                types_.push_back(withDefaultCharset(std::string(type)));
            }
            typeOf[byType[i]] = static_cast<std::uint32_t>(types_.size() - 1);
        }
    }

    // Groups the candidates by key (stable, so file order within a key) and keeps the winner.
    auto decide = [&](std::vector<std::size_t> byKey, auto less, auto equal, auto makeKey,
                      std::vector<Entry>& out, std::vector<bool>* firstForKey) {
        std::stable_sort(byKey.begin(), byKey.end(), [&](std::size_t a, std::size_t b) {
            return less(registrations[a].Ext, registrations[b].Ext);
        });
        std::size_t groups = 0;
        for (std::size_t i = 0; i < byKey.size(); ++i) {
            groups +=
                i == 0 || !equal(registrations[byKey[i]].Ext, registrations[byKey[i - 1]].Ext);
        }
        out.reserve(groups);
        for (std::size_t i = 0; i < byKey.size();) {
            std::size_t j = i;
            std::size_t winner = byKey[i];
            while (j < byKey.size() &&
                   equal(registrations[byKey[j]].Ext, registrations[byKey[i]].Ext)) {
                if (registrations[byKey[j]].Replaces) {
                    winner = byKey[j];
                }
                if (firstForKey != nullptr) {
                    (*firstForKey)[byKey[j]] = j == i;
                }
                ++j;
            }
            out.push_back({makeKey(registrations[winner].Ext), typeOf[winner]});
            i = j;
        }
    };

    std::vector<bool> first(count, false);
    std::vector<std::size_t> all(count);
    std::iota(all.begin(), all.end(), std::size_t{0});
    decide(
        all, std::less<std::string_view>(), std::equal_to<std::string_view>(),
        [](std::string_view ext) { return std::string(ext); }, exact_, &first);
    // A glob entry whose extension was already registered changes nothing, lower case included.
    std::vector<std::size_t> effective;
    for (std::size_t i : all) {
        if (registrations[i].Replaces || first[i]) {
            effective.push_back(i);
        }
    }
    decide(
        std::move(effective), lowerLess, lowerEqual,
        [](std::string_view ext) { return asciiLower(ext); }, lower_, nullptr);
}

// shared-mime-info's globs2: "weight:type:glob[:flags...]", highest weight first. Only plain
// "*.ext" globs map to an extension; patterns with wildcards or classes are left out.
bool MediaTypeTable::readGlobFile(const std::string& path, std::deque<std::string>& texts,
                                  std::vector<Registration>& out) {
    std::optional<std::string> text = readFile(path);
    if (!text) {
        return false;
    }
    const std::string& kept = texts.emplace_back(std::move(*text));
    out.reserve(out.size() + static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n')) +
                1);
    forEachLine(kept, [&](std::string_view line) {
        if (line.empty() || line.front() == '#') {
            return;
        }
        const std::vector<std::string_view> fields = split(line, ':');
        if (fields.size() < 3) {
            return;
        }
        const std::string_view type = fields[1];
        const std::string_view glob = fields[2];
        if (type.empty() || glob.size() < 3 || !glob.starts_with("*.")) {
            return;
        }
        const std::string_view ext = glob.substr(1);
        if (ext.find_first_of("?*[") != std::string_view::npos) {
            return;
        }
        out.push_back({ext, type, false});
    });
    return true;
}

// mime.types: "type ext1 ext2 ..." with '#' starting a comment. The extensions are kept with
// the leading dot they lack in the file, so each line is copied with a dot before every field.
void MediaTypeTable::readMimeTypesFile(const std::string& path, std::deque<std::string>& texts,
                                       std::vector<Registration>& out) {
    std::optional<std::string> text = readFile(path);
    if (!text) {
        return;
    }
    std::string& dotted = texts.emplace_back();
    forEachLine(*text, [&](std::string_view line) {
        const std::vector<std::string_view> fields = splitWhitespace(line);
        if (fields.size() < 2 || fields[0].front() == '#') {
            return;
        }
        for (std::size_t i = 0; i < fields.size() && (i == 0 || fields[i].front() != '#'); ++i) {
            dotted += '.';
            dotted += fields[i];
        }
    });
    // A second pass over the copy, now that it no longer grows.
    std::string_view rest = dotted;
    forEachLine(*text, [&](std::string_view line) {
        const std::vector<std::string_view> fields = splitWhitespace(line);
        if (fields.size() < 2 || fields[0].front() == '#') {
            return;
        }
        std::string_view type;
        for (std::size_t i = 0; i < fields.size() && (i == 0 || fields[i].front() != '#'); ++i) {
            const std::string_view field = rest.substr(0, fields[i].size() + 1);
            rest.remove_prefix(field.size());
            if (i == 0) {
                type = field.substr(1);
            } else {
                out.push_back({field, type, true});
            }
        }
    });
}

} // namespace velmora::platform
