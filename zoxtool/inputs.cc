#include "zoxtool/inputs.h"

#include "platform/path.h"

namespace zoxtool {

void Inputs::add(const std::string& path, const std::string& what) {
    Input in;
    in.path = path;
    in.what = what;
    in.has_target = platform::file_id(path, &in.target, true);
    in.has_entry = platform::file_id(path, &in.entry, false);
    inputs_.push_back(std::move(in));
}

std::string Inputs::clash(const std::string& option, const std::string& output,
                          platform::LinkPolicy policy) const {
    const bool follow = policy == platform::LinkPolicy::follow;
    platform::FileId id;
    const bool has_id = platform::file_id(output, &id, follow);
    for (const Input& in : inputs_) {
        bool same = platform::same_file_name(output, in.path);
        if (!same && has_id) {
            same =
                (in.has_target && id == in.target) || (!follow && in.has_entry && id == in.entry);
        }
        if (same) {
            return option + " " + platform::quoted(output) + " names an input of this run, " +
                   in.what + " " + platform::quoted(in.path);
        }
    }
    return {};
}

}  // namespace zoxtool
