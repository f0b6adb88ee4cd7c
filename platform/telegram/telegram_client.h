#pragma once

#include "platform/base/result.h"
#include "platform/http/answer_budget.h"
#include "platform/http/http_client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform {

// The Bot API's reply envelope; Result is the raw JSON of "result", when present.
struct TelegramEnvelope {
    bool Ok = false;
    bool HasResult = false;
    std::string Result;
    std::int64_t ErrorCode = 0;
    std::string Description;
    std::int64_t RetryAfter = 0; // seconds
    // The HTTP answer around it, for errors the body does not describe.
    long HttpStatus = 0;
    std::string HttpReason;
    std::string BodyStart; // the first few hundred bytes of the body
};

using TelegramParams = std::vector<std::pair<std::string, std::string>>;

// A file sent as one multipart part; the descriptor is the caller's and is read from offset 0.
struct TelegramUpload {
    std::string Field;
    std::string FileName; // as displayed; escaped for the header here
    int Fd = -1;
};

// Bot API client. Calls are form-encoded POSTs to base + "/bot" + token + "/" + method; a reply
// is judged by its envelope whatever the HTTP status. An error status whose body is no envelope
// (a proxy's HTML page) comes back as an envelope with ok false and no description. A send's or
// getFile's answer may hold 256 KiB, all answers arriving at once but getUpdates' 4 MiB together;
// an upload gets 60 s for its answer plus a second per 64 KiB of its file. No retries here. Safe
// for concurrent use.
class TelegramClient {
public:
    // Creates the client and verifies the token with getMe. Errors: the service's description
    // for ok false, otherwise the transport or decoding failure.
    static Result<std::shared_ptr<TelegramClient>> Create(std::shared_ptr<HttpClient> http,
                                                          std::string apiBase, std::string token);

    // One call; the envelope comes back whatever its ok flag. A zero timeout leaves the HTTP
    // client's answer limit and stall detection in force; a long poll passes its own limit
    // instead. A stop request on cancel abandons the call (a long poll cut short by a stop).
    // `onConnected` runs once the server took the connection and the request goes out.
    Result<TelegramEnvelope> RawRequest(const std::string& method, const TelegramParams& params,
                                        std::chrono::milliseconds timeout = {},
                                        std::stop_token cancel = {},
                                        std::function<void()> onConnected = {});
    // One multipart call: the parameters, then the file part (application/octet-stream).
    Result<TelegramEnvelope> RawUpload(const std::string& method, const TelegramParams& params,
                                       const TelegramUpload& upload);

    // base + "/file/bot" + token + "/" + path, inserted as they are.
    std::string FileUrl(const std::string& filePath) const;
    const std::string& Token() const { return token_; }
    // The bot's own user id as getMe named it at Create (0 when it named none).
    std::int64_t BotUserID() const { return botUserID_; }

    TelegramClient(std::shared_ptr<HttpClient> http, std::string apiBase, std::string token);

private:
    Result<TelegramEnvelope> perform(const std::string& method, HttpRequest request);

    std::shared_ptr<HttpClient> http_;
    std::string apiBase_;
    std::string token_;
    std::int64_t botUserID_ = 0;
    AnswerBudget answers_; // shared by the answers of every call but getUpdates
};

// The error of an envelope with ok false: its description, or when it has none "HTTP <status>
// <reason>, <start of the body>".
Error EnvelopeError(const TelegramEnvelope& envelope);

// The file_path of a getFile answer, empty when it carries none; the envelope's error when
// it is not ok.
Result<std::string> DecodeFilePath(const TelegramEnvelope& envelope);

// The message_id of a send's answer (the Message it made); 0 when it names none.
std::int64_t DecodeSentMessageID(const TelegramEnvelope& envelope);

// A reply's reply_parameters: the message answered, sent even when it is gone.
std::string EncodeReplyParameters(std::int64_t messageID);

// setMessageReaction's "reaction": [{"type":"emoji","emoji":...}], or [] for none.
std::string EncodeEmojiReaction(const std::string& emoji);

} // namespace velmora::platform
