#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// Media types by file extension: a built-in table extended by the host's media-type database.
// Built once at start-up and never changed afterwards, so concurrent Lookup calls are safe.
class MediaTypeTable {
public:
    // The built-in table, extended by the first readable shared-mime-info glob file of
    // /usr/local/share/mime/globs2 and /usr/share/mime/globs2; only when neither can be read,
    // by /etc/mime.types, /etc/apache2/mime.types, /etc/apache/mime.types and
    // /etc/httpd/conf/mime.types. Files that cannot be read are skipped; never fails.
    static MediaTypeTable LoadFromHost();

    // The same rules over the given paths. Glob entries only add extensions the table lacks
    // (the first entry for an extension wins); mime.types entries, read only when no glob file
    // can be read, replace earlier ones, built-ins included.
    static MediaTypeTable Load(const std::vector<std::string>& globFiles,
                               const std::vector<std::string>& mimeTypesFiles);

    // The type registered for ext (leading dot included), tried as given and then in ASCII
    // lower case; "" when unknown. "text/" types carry a charset parameter.
    std::string Lookup(std::string_view ext) const;

private:
    // One entry of a file or of the built-ins, kept in order until loading is done.
    struct Registration;
    struct Entry {
        std::string Ext;
        std::uint32_t Type; // index into types_
    };

    MediaTypeTable() = default;

    static bool readGlobFile(const std::string& path, std::deque<std::string>& texts,
                             std::vector<Registration>& out);
    static void readMimeTypesFile(const std::string& path, std::deque<std::string>& texts,
                                  std::vector<Registration>& out);
    void resolve(const std::vector<Registration>& registrations);

    // Sorted by extension, as registered and in lower case; each type is stored once.
    std::vector<Entry> exact_;
    std::vector<Entry> lower_;
    std::vector<std::string> types_;
};

} // namespace velmora::platform
