/*
 * Remembers the files a command reads and words a refusal for an output that would overwrite one.
 * add() puts each input in one list and files its position under its name key, its link target and
 * its own entry. clash() looks an output up under those keys, and the first hit supplies the
 * message.
 */
#include "zoxtool/inputs.h"

#include "platform/path.h"

namespace zoxtool {

void Inputs::add(const std::string& path, const std::string& what) {
    // The maps hold positions, not pointers, because push_back may move the inputs when the vector
    // grows.
    const size_t at = inputs_.size();
    inputs_.push_back({path, what});
    // The first input of a name or file names it in messages.
    by_name_.emplace(platform::file_name_key(path), at);
    platform::FileId id;
    if (platform::file_id(path, &id, true))
        by_target_.emplace(std::pair{id.device, id.index}, at);
    if (platform::file_id(path, &id, false))
        by_entry_.emplace(std::pair{id.device, id.index}, at);
}

std::string Inputs::clash(const std::string& option, const std::string& output,
                          platform::LinkPolicy policy) const {
    const bool follow = policy == platform::LinkPolicy::follow;
    const Input* hit = nullptr;
    auto name = by_name_.find(platform::file_name_key(output));
    if (name != by_name_.end()) {
        hit = &inputs_[name->second];
    } else if (platform::FileId id; platform::file_id(output, &id, follow)) {
        auto target = by_target_.find({id.device, id.index});
        if (target != by_target_.end()) {
            hit = &inputs_[target->second];
        } else if (!follow) {
            // Reached only under replace, when the output's own entry is not where some input's
            // links lead.
            auto entry = by_entry_.find({id.device, id.index});
            if (entry != by_entry_.end())
                hit = &inputs_[entry->second];
        }
    }
    if (hit == nullptr)
        return {};
    return option + " " + platform::quoted(output) + " names an input of this run, " + hit->what +
           " " + platform::quoted(hit->path);
}

}  // namespace zoxtool
