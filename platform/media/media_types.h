#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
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
    MediaTypeTable();

    // A glob entry: kept only when the extension is new.
    void add(const std::string& ext, const std::string& type);
    // A mime.types entry: replaces whatever was there.
    void replace(const std::string& ext, const std::string& type);

    bool readGlobFile(const std::string& path);
    void readMimeTypesFile(const std::string& path);

    // By the extension as registered, and by its lower-case form.
    std::unordered_map<std::string, std::string> exact_;
    std::unordered_map<std::string, std::string> lower_;
};

} // namespace velmora::platform
