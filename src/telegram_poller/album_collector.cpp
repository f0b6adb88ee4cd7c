#include "src/telegram_poller/album_collector.h"

#include <algorithm>
#include <utility>

namespace velmora {

TelegramIncoming MergeAlbum(const std::vector<TelegramIncoming>& members) {
    if (members.empty())
        return {};
    TelegramIncoming album = members.front();
    album.Text.clear();
    album.Media.clear();
    // Both forms merge alike, so that each route's caption lines are the same ones.
    const auto join = [](std::string& into, const std::string& line) {
        if (!line.empty())
            into += (into.empty() ? "" : "\n") + line;
    };
    if (album.OtherForm)
        album.OtherForm->clear();
    for (const TelegramIncoming& member : members) {
        join(album.Text, member.Text);
        if (album.OtherForm)
            join(*album.OtherForm, member.OtherForm.value_or(member.Text));
        album.Media.insert(album.Media.end(), member.Media.begin(), member.Media.end());
        album.AlbumMessageIDs.push_back(member.MessageID);
        if (!album.Reply && member.Reply)
            album.Reply = member.Reply;
    }
    // One member alone is an ordinary message.
    if (members.size() == 1)
        album.AlbumMessageIDs.clear();
    return album;
}

RelayTicketPtr JoinTickets(std::vector<RelayTicketPtr> tickets) {
    std::erase(tickets, nullptr);
    if (tickets.empty())
        return nullptr;
    if (tickets.size() == 1)
        return std::move(tickets.front());
    return std::make_shared<RelayTicket>([held = std::move(tickets)](bool finished) mutable {
        if (!finished) {
            for (const RelayTicketPtr& ticket : held)
                ticket->Abandon();
        }
        held.clear();
    });
}

AlbumCollector::AlbumCollector(Clock clock) : clock_(std::move(clock)) {}

void AlbumCollector::closeAt(std::size_t index, std::vector<Ready>& out) {
    Open album = std::move(open_[index]);
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
    out.push_back({MergeAlbum(album.Members), JoinTickets(std::move(album.Tickets))});
}

void AlbumCollector::closeChat(std::int64_t chatID, std::vector<Ready>& out) {
    for (std::size_t i = 0; i < open_.size(); ++i) {
        if (open_[i].ChatID == chatID) {
            closeAt(i, out);
            return;
        }
    }
}

std::vector<AlbumCollector::Ready> AlbumCollector::Due() {
    std::vector<Ready> out;
    const auto now = clock_();
    for (std::size_t i = 0; i < open_.size();) {
        if (now - open_[i].Last >= kWindow)
            closeAt(i, out);
        else
            ++i;
    }
    return out;
}

std::vector<AlbumCollector::Ready> AlbumCollector::Take(TelegramIncoming message,
                                                        RelayTicketPtr ticket) {
    std::vector<Ready> out = Due();
    const std::int64_t chatID = message.ChatID;
    auto open = std::find_if(open_.begin(), open_.end(),
                             [chatID](const Open& album) { return album.ChatID == chatID; });
    if (message.MediaGroupID.empty()) {
        closeChat(chatID, out);
        out.push_back({std::move(message), std::move(ticket)});
        return out;
    }
    if (open != open_.end() && open->Group != message.MediaGroupID) {
        closeChat(chatID, out);
        open = open_.end();
    }
    if (open == open_.end()) {
        open_.push_back({chatID, message.MediaGroupID, {}, {}, {}});
        open = std::prev(open_.end());
    }
    open->Last = clock_();
    open->Members.push_back(std::move(message));
    open->Tickets.push_back(std::move(ticket));
    if (open->Members.size() >= kMaxMembers)
        closeChat(chatID, out);
    return out;
}

std::vector<AlbumCollector::Ready> AlbumCollector::Touch(std::int64_t chatID) {
    std::vector<Ready> out = Due();
    closeChat(chatID, out);
    return out;
}

std::vector<AlbumCollector::Ready> AlbumCollector::CloseAll() {
    std::vector<Ready> out;
    while (!open_.empty())
        closeAt(0, out);
    return out;
}

std::optional<std::chrono::steady_clock::time_point> AlbumCollector::NextDue() const {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const Open& album : open_) {
        if (!next || album.Last + kWindow < *next)
            next = album.Last + kWindow;
    }
    return next;
}

} // namespace velmora
