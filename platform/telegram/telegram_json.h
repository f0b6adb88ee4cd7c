#pragma once

#include "platform/base/result.h"
#include "platform/telegram/telegram_types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// Decoders for the Bot API's update JSON. Pure functions, safe to call from several threads.
// Invalid JSON, nesting deeper than a few hundred levels and values of the wrong JSON type come
// back as errors; nothing throws.

// The getUpdates "result": each element of a JSON array as its own JSON text. A JSON null is an
// empty batch; anything else that is not an array is an error.
Result<std::vector<std::string>> DecodeUpdateArray(std::string_view resultJson);

// One update decoded by key. Unknown keys are ignored and missing keys or nulls leave the zero
// value; a known key holding the wrong JSON type fails with a text naming the field, such as
// "message.from.first_name: expected string". The literal null gives a zero update.
Result<telegramRawUpdate> DecodeRawUpdate(std::string_view raw);

// The update_id of an update that may not decode as a whole (too deep, a field of the wrong
// type), read without building its tree. Fails when the text is not a JSON object or its
// update_id is missing or not a 64-bit integer.
Result<std::int64_t> DecodeUpdateID(std::string_view raw);

// The distinct keys of a JSON object, in document order. A JSON null gives no keys; any other
// value that is not an object is an error.
Result<std::vector<std::string>> ObjectKeys(std::string_view raw);

} // namespace velmora::platform
