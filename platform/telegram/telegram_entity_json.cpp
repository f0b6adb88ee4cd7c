/*
 * Builds a Boost.JSON array of the entities in their given order and serializes it, leaving string
 * escaping to the library; an empty list gives "[]", and offsets and lengths go out as they came
 * in.
 */
#include "platform/telegram/telegram_entity_json.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace velmora::platform {

std::string EncodeEntities(const std::vector<telegramMessageEntity>& entities) {
    boost::json::array array;
    array.reserve(entities.size());
    for (const telegramMessageEntity& entity : entities) {
        boost::json::object object;
        object["type"] = entity.Type;
        object["offset"] = entity.Offset;
        object["length"] = entity.Length;
        if (!entity.Url.empty())
            object["url"] = entity.Url;
        if (!entity.Language.empty())
            object["language"] = entity.Language;
        array.emplace_back(std::move(object));
    }
    return boost::json::serialize(array);
}

} // namespace velmora::platform
