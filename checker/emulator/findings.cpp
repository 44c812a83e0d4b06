/*
 * Collects findings by name, counting each one but keeping only the first TextsKept texts, both
 * for the whole run and since the last TakeRecent. Both kinds of output come in name order,
 * because the maps are ordered.
 */
#include "findings.h"

#include <iostream>
#include <sstream>

namespace {

const size_t TextsKept = 3;

} // namespace

void Findings::Add(Finding finding, const std::string &bare, std::optional<uint64_t> address)
{
    const std::string id = NameOf(finding);
    const std::string text = address ? Hex(*address) + ": " + bare : bare;
    // Every finding is counted, but texts after the third of a name are dropped: five adds keep
    // three texts, and Print then adds "and 2 more".
    if (counts_[id]++ < TextsKept) texts_[id].push_back(text);
    if (recentCounts_[id]++ < TextsKept) recent_ += id + ": " + text + "\n";
}

std::string Findings::TakeRecent()
{
    std::string recent;
    for (const auto &c : recentCounts_) {
        // The overflow line is appended before the swap, so it goes out with this batch, after the
        // kept texts.
        if (c.second > TextsKept) recent_ += c.first + ": and " + std::to_string(c.second - TextsKept) + " more\n";
    }
    recent.swap(recent_);
    recentCounts_.clear();
    return recent;
}

std::set<std::string> Findings::Ids() const
{
    std::set<std::string> ids;
    for (const auto &c : counts_) ids.insert(c.first);
    return ids;
}

void Findings::Print(const std::string &name) const
{
    for (const auto &c : counts_) {
        for (const std::string &text : texts_.at(c.first)) {
            std::cout << name << ": " << c.first << ": " << text << "\n";
        }
        if (c.second > TextsKept) {
            std::cout << name << ": " << c.first << ": and " << c.second - TextsKept << " more\n";
        }
    }
}

// Lower-case hex after 0x, without padding: 255 gives 0xff.
std::string Hex(uint64_t v)
{
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
}
