#include "platform/telegram/telegram_client.h"

#include "platform/base/json_scan.h"
#include "platform/http/multipart_name.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace json = boost::json;
namespace {

Result<std::int64_t> integerOf(const json::value& value, std::string_view key) {
    if (value.is_null())
        return std::int64_t{0};
    if (value.is_int64())
        return value.as_int64();
    if (value.is_uint64() && value.as_uint64() <= INT64_MAX) {
        return static_cast<std::int64_t>(value.as_uint64());
    }
    return Error::Fail(fmt::format("field {} is not an integer", key));
}

Result<std::int64_t> integerField(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? integerOf(*value, key) : std::int64_t{0};
}

constexpr std::uint64_t kMaxUpdatesAnswerBytes = 64ull << 20;
// A send's or getFile's answer is a few kilobytes (the message object); a server that goes on
// sending must not make each one cost megabytes.
constexpr std::uint64_t kMaxDeliveryAnswerBytes = 256ull << 10;
// All answers but getUpdates' (one at a time, with its own cap) arriving at once, together.
constexpr std::uint64_t kAnswersInFlightBytes = 4ull << 20;
// An upload may take its time while it moves, but not forever: the limit of any other call
// for the answer, and a second per kUploadRate bytes of the file on top.
constexpr std::chrono::seconds kUploadAnswerLimit{60};
constexpr std::uint64_t kUploadRate = std::uint64_t{64} * 1024;

bool isDelivery(std::string_view method) {
    return method.starts_with("send") || method == "getFile";
}

// Deep enough for any field of an envelope; "result" is kept as text and not decoded here.
constexpr std::size_t kMaxDepth = 512;

Result<json::value> parseMember(std::string_view text) {
    boost::system::error_code ec;
    json::parse_options options;
    options.max_depth = kMaxDepth;
    json::value value = json::parse(text, ec, {}, options);
    if (ec)
        return Error::Fail(ec.message());
    return value;
}

Result<TelegramEnvelope> decodeEnvelope(const std::string& method, std::string_view body) {
    auto fail = [&](std::string why) {
        return Error::Fail(fmt::format("cannot decode {} response: {}", method, why));
    };
    // Split rather than decode whole: one bad update must not make the batch unreadable.
    std::string sanitized = ReplaceLoneSurrogates(body);
    auto members = SplitJsonObject(sanitized);
    if (!members)
        return fail(members.error().Text());

    TelegramEnvelope envelope;
    for (const auto& [key, text] : *members) {
        if (key == "result") {
            envelope.HasResult = true;
            envelope.Result = std::string(text);
            continue;
        }
        if (key != "ok" && key != "error_code" && key != "description" && key != "parameters") {
            continue;
        }
        auto value = parseMember(text);
        if (!value)
            return fail(key + ": " + value.error().Text());
        if (value->is_null())
            continue;
        if (key == "ok") {
            if (!value->is_bool())
                return fail("field ok is not a boolean");
            envelope.Ok = value->as_bool();
        } else if (key == "error_code") {
            auto code = integerOf(*value, key);
            if (!code)
                return fail(code.error().Text());
            envelope.ErrorCode = *code;
        } else if (key == "description") {
            if (!value->is_string())
                return fail("field description is not a string");
            envelope.Description = std::string(value->as_string());
        } else if (value->is_object()) {
            auto retry = integerField(value->as_object(), "retry_after");
            if (!retry)
                return fail(retry.error().Text());
            envelope.RetryAfter = *retry;
        }
    }
    return envelope;
}

constexpr std::size_t kBodyStartLength = 200;

// The start of a body for an error text, on one line (white space runs become one space) and
// cut on a UTF-8 boundary.
std::string bodyStart(std::string_view body) {
    std::string out;
    bool space = false;
    for (char c : body) {
        if (c == ' ' || c == '\r' || c == '\n' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (out.size() >= kBodyStartLength) {
            while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
                out.pop_back();
            if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0)
                out.pop_back(); // the lead byte of the sequence just cut
            return out + "...";
        }
        if (space)
            out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

// The "id" of getMe's User; 0 when it names none.
std::int64_t decodeUserID(const std::string& result) {
    boost::system::error_code ec;
    json::value user = json::parse(result, ec);
    if (ec || !user.is_object())
        return 0;
    const json::value* id = user.as_object().if_contains("id");
    return id && id->is_int64() ? id->as_int64() : 0;
}

} // namespace

Error EnvelopeError(const TelegramEnvelope& envelope) {
    if (envelope.Ok)
        return {};
    if (!envelope.Description.empty())
        return Error::Fail(envelope.Description);
    std::string status = fmt::format("HTTP {}", envelope.HttpStatus);
    if (!envelope.HttpReason.empty())
        status += " " + envelope.HttpReason;
    return Error::Fail(fmt::format("{}, {}", status, envelope.BodyStart));
}

TelegramClient::TelegramClient(std::shared_ptr<HttpClient> http, std::string apiBase,
                               std::string token)
    : http_(std::move(http)), apiBase_(std::move(apiBase)), token_(std::move(token)),
      answers_(kAnswersInFlightBytes) {}

Result<std::shared_ptr<TelegramClient>>
TelegramClient::Create(std::shared_ptr<HttpClient> http, std::string apiBase, std::string token) {
    auto client =
        std::make_shared<TelegramClient>(std::move(http), std::move(apiBase), std::move(token));
    auto me = client->RawRequest("getMe", {});
    if (!me)
        return me.error();
    if (Error error = EnvelopeError(*me)) {
        // 401 for a revoked or mistyped token, 404 for one the Bot API cannot even parse.
        if (me->ErrorCode == 401 || me->ErrorCode == 404)
            return Error::Fail(error.Text(), ErrorKind::Refused);
        return error;
    }
    client->botUserID_ = decodeUserID(me->Result);
    return client;
}

Result<TelegramEnvelope> TelegramClient::perform(const std::string& method, HttpRequest request) {
    request.Method = "POST";
    // A token with characters a URL cannot hold still reaches the service, which judges it.
    request.Url = apiBase_ + "/bot" + EscapePathSegment(token_) + "/" + method;
    auto response = http_->Perform(request);
    if (!response)
        return response.error();
    auto envelope = decodeEnvelope(method, response->Body);
    const bool errorStatus = response->Status < 200 || response->Status > 299;
    if (!envelope && !errorStatus)
        return envelope.error();
    if (!envelope) {
        // A proxy or load balancer answered instead of the Bot API; its status tells what
        // happened.
        TelegramEnvelope refused;
        refused.ErrorCode = response->Status;
        envelope = std::move(refused);
    }
    envelope->HttpStatus = response->Status;
    envelope->HttpReason = response->Reason;
    envelope->BodyStart = bodyStart(response->Body);
    return envelope;
}

Result<TelegramEnvelope> TelegramClient::RawRequest(const std::string& method,
                                                    const TelegramParams& params,
                                                    std::chrono::milliseconds timeout,
                                                    std::stop_token cancel,
                                                    std::function<void()> onConnected) {
    HttpRequest request;
    request.Cancel = std::move(cancel);
    request.OnConnected = std::move(onConnected);
    request.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.Body = FormEncode(params);
    request.Timeout = timeout;
    // A long poll is silent by design; its own limit replaces stall detection.
    request.DetectStall = timeout.count() == 0;
    // A batch of 100 updates stays far below this; other answers get the client's default,
    // deliveries a small cap, and all but getUpdates share one budget.
    if (method == "getUpdates") {
        request.MaxBodyBytes = kMaxUpdatesAnswerBytes;
    } else {
        request.Budget = &answers_;
        if (isDelivery(method))
            request.MaxBodyBytes = kMaxDeliveryAnswerBytes;
    }
    return perform(method, std::move(request));
}

Result<TelegramEnvelope> TelegramClient::RawUpload(const std::string& method,
                                                   const TelegramParams& params,
                                                   const TelegramUpload& upload) {
    if (::lseek(upload.Fd, 0, SEEK_SET) < 0) {
        return Error::Fail(fmt::format("cannot rewind {}", upload.FileName));
    }
    HttpRequest request;
    for (const auto& [name, value] : params) {
        platform::MultipartPart part;
        part.Name = name;
        part.Value = value;
        request.Parts.push_back(std::move(part));
    }
    platform::MultipartPart file;
    file.Name = upload.Field;
    file.ContentType = "application/octet-stream";
    file.FileName = EscapeMultipartFileName(upload.FileName);
    file.FileFd = upload.Fd;
    request.Parts.push_back(std::move(file));
    struct stat info {};
    const std::uint64_t size = ::fstat(upload.Fd, &info) == 0 && info.st_size > 0
                                   ? static_cast<std::uint64_t>(info.st_size)
                                   : 0;
    request.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUploadAnswerLimit) +
                      std::chrono::milliseconds(size * 1000 / kUploadRate);
    request.MaxBodyBytes = kMaxDeliveryAnswerBytes;
    request.Budget = &answers_;
    return perform(method, std::move(request));
}

Result<std::string> DecodeFilePath(const TelegramEnvelope& envelope) {
    if (Error error = EnvelopeError(envelope))
        return error;
    boost::system::error_code ec;
    json::value result = json::parse(envelope.Result, ec);
    if (ec || !(result.is_object() || result.is_null())) {
        return Error::Fail("cannot decode getFile result");
    }
    if (result.is_null())
        return std::string();
    const json::value* path = result.as_object().if_contains("file_path");
    if (!path || path->is_null())
        return std::string();
    if (!path->is_string())
        return Error::Fail("cannot decode getFile result: file_path");
    return std::string(path->as_string());
}

std::int64_t DecodeSentMessageID(const TelegramEnvelope& envelope) {
    boost::system::error_code ec;
    json::value result = json::parse(envelope.Result, ec);
    if (ec || !result.is_object())
        return 0;
    const json::value* id = result.as_object().if_contains("message_id");
    return id && id->is_int64() ? id->as_int64() : 0;
}

std::string EncodeEmojiReaction(const std::string& emoji) {
    if (emoji.empty())
        return "[]";
    json::array reaction;
    reaction.emplace_back(json::object{{"type", "emoji"}, {"emoji", emoji}});
    return json::serialize(reaction);
}

std::string EncodeReplyParameters(std::int64_t messageID) {
    return fmt::format(R"({{"message_id":{},"allow_sending_without_reply":true}})", messageID);
}

std::string TelegramClient::FileUrl(const std::string& filePath) const {
    return apiBase_ + "/file/bot" + token_ + "/" + filePath;
}

} // namespace velmora::platform
